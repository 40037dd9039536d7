// The built-in agent's turn loop.
#include "harness/agent/turn.h"

namespace quorbelin::harness::agent::turn {

void Agent::prefetch(const std::vector<request::Call>&) {}

bool Agent::trim_results(size_t) { return false; }

}  // namespace quorbelin::harness::agent::turn
