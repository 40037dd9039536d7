// Starting a turn: the pieces of it the rest of the runner shares. `Runner::start_turn` itself and
// the watchdog's body live in start_turn.cpp, beside the output reader they start.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "orchestration/runner.h"
#include "threads/messages.h"

namespace quorbelin::orchestration::turn::start {

// A new empty reply of the agent: a fresh UUID, streaming, created now.
threads::messages::Message assistant_message();

// The arguments of an agent's launch as its start log line shows them: an option's name as it
// stands, and every value (a separate word, the part after "=" of "--name=value", and every word
// after "--") only as "<N chars>" with its length in characters. Prompts and instructions travel
// as such values, so the log never holds their text, whatever its level.
std::string launch_arguments(const std::vector<std::string>& args);

// The idle watchdog of one turn: every `tick` it looks whether the agent, kept alive after its
// reply, has been idle for `limit` since the thread's last message finished with no background
// task of the thread running or waiting, and then retires it. Ends with the turn.
void watch(Watched watched, std::chrono::milliseconds tick, std::chrono::milliseconds limit);

}  // namespace quorbelin::orchestration::turn::start
