// Starting a turn: the pieces of it the rest of the runner shares.
//
// UNFINISHED: starting an agent process for a message (the command line, the first input, the
// checkpoint and the reader threads) is not here yet; only the new reply message is.
#pragma once

#include "threads/messages.h"

namespace quorbelin::orchestration::turn::start {

// A new empty reply of the agent: a fresh UUID, streaming, created now.
threads::messages::Message assistant_message();

}  // namespace quorbelin::orchestration::turn::start
