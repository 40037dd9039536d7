// Starting a turn: the pieces of it the rest of the runner shares. `Runner::start_turn` itself and
// the watchdog's body live in start_turn.cpp, beside the output reader they start.
#pragma once

#include <chrono>

#include "orchestration/runner.h"
#include "threads/messages.h"

namespace quorbelin::orchestration::turn::start {

// A new empty reply of the agent: a fresh UUID, streaming, created now.
threads::messages::Message assistant_message();

// The idle watchdog of one turn: every `tick` it looks whether the agent, kept alive after its
// reply, has been idle for `limit` since the thread's last message finished with no background
// task of the thread running or waiting, and then retires it. Ends with the turn.
void watch(Watched watched, std::chrono::milliseconds tick, std::chrono::milliseconds limit);

}  // namespace quorbelin::orchestration::turn::start
