// Idle agents: an agent program that reads its input as a stream of lines (Claude Code) stays alive
// after its reply and waits for the next message. `go_idle` finishes the reply for the person (its
// text, the files it touched, the turn-end snapshot, the final status of each reply message, the
// held and queued messages) and marks the turn idle; the process, its running entry and its output
// reader stay.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/output/stream.h"
#include "orchestration/turn/turn.h"

namespace quorbelin::orchestration::output::ingest::idle {

// `segments` are the turn's reply messages, oldest first; those from `completed` on are finished
// here and `completed` moves to the end. `interrupted`: the reply ended for a stop the person asked
// for (the last message ends cancelled, waiting permission hooks are refused, steered messages are
// held); otherwise `error`, when given, is the last message's error.
void go_idle(Turn& turn, const std::vector<std::string>& segments, size_t& completed, stream::StreamBuffers& buffers,
             bool interrupted, std::optional<std::string> error);

}  // namespace quorbelin::orchestration::output::ingest::idle
