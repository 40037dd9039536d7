// Codex's answers to the requests the application sent it. Each kind of request goes out under a
// fixed id (a subagent's thread read under "subagent <thread id> <role>"), so the id alone says
// what is being answered: the thread start gives the session id and starts the turn, a resume of a
// thread Codex no longer has starts a fresh one, goal answers update the goal, steering answers
// confirm or refuse the message.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"

namespace quorbelin::provider::codex::responses {

using parsed::Parsed;

// The items of a response line (one with an "id" and no string "method").
std::vector<Parsed> response(const Json& value, const spec::TurnSpec& spec, std::string_view message_id);

}  // namespace quorbelin::provider::codex::responses
