// Running a goal across replies: closing an agent's input after a reply, at once or, while a Codex
// goal is active, a while later unless the agent started another turn of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "orchestration/turn/turn.h"

namespace quorbelin::orchestration::goal::run {

// How long a Codex agent with an active goal keeps its input after a reply.
inline constexpr std::chrono::milliseconds kKeepOpen{30000};

using Counter = std::shared_ptr<std::atomic<uint64_t>>;

// Not delayed: closes the input now unless a steered message waits. Delayed: counts one more on
// `counter` and closes it `keep_open` later, only when nothing counted meanwhile. Returns at once.
void end_input(const TurnHandles& turn, bool delayed, const Counter& counter,
               std::chrono::milliseconds keep_open = kKeepOpen);

}  // namespace quorbelin::orchestration::goal::run
