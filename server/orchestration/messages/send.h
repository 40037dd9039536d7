// The person's message as the thread stores it, and what sending it needs to know of the thread.
#pragma once

#include <string>
#include <vector>

#include "threads/messages.h"
#include "threads/types.h"

namespace quorbelin::orchestration::messages::send {

// A new user message: a fresh id, the text unchanged, the current time, complete, no flags set.
threads::messages::Message user_message(std::string text, std::vector<threads::messages::Attachment> attachments);

// The tool calls of the thread that started a subagent still running at the top level, in order:
// moved to the background before a message is steered in, so that they go on.
std::vector<std::string> running_subagents(const threads::types::Thread& thread);

}  // namespace quorbelin::orchestration::messages::send
