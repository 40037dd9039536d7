// The entry point of every test program.
//
// The engine starts its own executable with a helper switch: an agent program's MCP entry for
// Quorbelin's own server is "<executable> --mcp-proxy ...", the turn hooks and bridges likewise.
// Under test the running executable is the test program, so it answers those switches as the
// application does. Without this, an agent program that starts the proxy would get a second run of
// every test in the program on its MCP channel: each of those tests starts agents of its own, and
// the agent waits out its MCP start-up limit on a server that never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "entry.h"
#include "helpers.h"

int main(int argc, char** argv) {
  if (auto helper = quorbelin::desktop::entry::match_helper(argc, argv))
    return quorbelin::desktop::helpers::run(*helper, argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
