// A test program started with one of the executable's helper switches is that helper, as the
// application is: the engine under test starts its own executable as an agent's MCP proxy, and a
// test program that ran its tests instead would hand the agent a second test run on its MCP channel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "system/process.h"

namespace quorbelin {
namespace {

using namespace std::chrono_literals;

TEST(TestProgram, AHelperSwitchRunsTheHelperAndNoTests) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--mcp-proxy", "one"}, 2, "Usage: --mcp-proxy <relay file> <server> [thread]\n"},
      {{"--mcp-proxy", "a", "b", "c", "d"}, 2, "Usage: --mcp-proxy <relay file> <server> [thread]\n"},
  };
  for (const auto& c : cases) {
    system::process::Command cmd(self);
    cmd.append(c.args);
    auto run = system::process::run(cmd, {.input = "", .timeout = 60s});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->status.code(), c.code) << c.args[1];
    EXPECT_EQ(run->err, c.err);
    EXPECT_EQ(run->out.find("[==========]"), std::string::npos) << "the tests ran:\n" << run->out;
  }
}

}  // namespace
}  // namespace quorbelin
