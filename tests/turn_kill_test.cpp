// An engine killed with SIGKILL while a turn streams, 100 times: every restart finds nothing left
// streaming or running, nothing it had reported lost and no fake agent still running.
#include <gtest/gtest.h>

#include <random>

#include "kill_rounds.h"
#include "system/test_support.h"

namespace quorbelin {
namespace {

TEST(TurnKill, AnEngineKilledWhileATurnStreamsLosesNothingItReported) {
  system::testing::TempDir root;
  unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  auto outcome = quorbelin::testing::kill::run(root.path(), 100, seed);
  EXPECT_EQ(outcome.rounds, 100);
  EXPECT_GE(outcome.checked, 80);
  EXPECT_GT(outcome.verified, 100u) << "the agents streamed too little to show anything";
  for (const auto& problem : outcome.problems) ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace quorbelin
