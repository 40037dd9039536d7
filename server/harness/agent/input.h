// The bridge process's standard input: the turn request line first, then the lines the application
// writes while the turn runs, each parsed as JSON and handed to the agent through the input
// channel.
//
// Both read through one buffer, so that lines that arrived in the same write as the request (and
// already sit in the buffer when the request has been taken out) still reach the agent.
#pragma once

#include <memory>

#include "base/channel.h"
#include "base/json.h"
#include "system/lines.h"

namespace quorbelin::harness::agent::input {

using Lines = system::lines::Reader;

// The body of the input reader: each later line, its line end (and a "\r" before it) taken off and
// parsed as JSON, is sent to the agent; a line that is not JSON is skipped. Stops at the end of
// input, on a read error, at a line that is not UTF-8, or when the agent is gone; `to` is dropped
// then, which the agent sees as the channel closing.
void forward(Lines& lines, channel::Sender<Json> to);

// Runs `forward` on a thread of its own, which is never waited for: it may still wait for input
// when the turn is over and ends with the process.
void start(std::shared_ptr<Lines> lines, channel::Sender<Json> to);

}  // namespace quorbelin::harness::agent::input
