// Soak: an engine killed with SIGKILL while a turn streams, restarted a thousand times (the kill
// test does it a hundred times). Prints every loss found and exits 1 when there was one.
//
//   build/release/bench/soak_kill [rounds] [seed]
#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <string>

#include "kill_rounds.h"
#include "system/test_support.h"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  unsigned seed = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : std::random_device{}();
  quorbelin::system::testing::TempDir root;
  fmt::print("{} rounds, seed {}\n", rounds, seed);
  auto outcome = quorbelin::testing::kill::run(root.path(), rounds, seed);
  for (const auto& problem : outcome.problems) fmt::print("LOSS {}\n", problem);
  fmt::print("{} lives killed, {} checked their predecessors, {} reported events found stored, {} losses\n",
             outcome.rounds, outcome.checked, outcome.verified, outcome.problems.size());
  return outcome.problems.empty() ? 0 : 1;
}
