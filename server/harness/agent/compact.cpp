// The context window and compaction of the built-in agent.
#include <optional>

#include "harness/agent/context.h"
#include "harness/agent/turn.h"

namespace quorbelin::harness::agent::turn {

std::optional<uint64_t> Agent::model_window() { return std::nullopt; }

uint64_t Agent::fixed_size() const { return 0; }

uint64_t Agent::compact_limit() { return 0; }

Status Agent::summarize(bool) { return fail("The built-in agent cannot compact a conversation in this build yet"); }

bool Agent::drop_oldest() { return false; }

}  // namespace quorbelin::harness::agent::turn
