#include "provider/codex/input.h"

namespace quorbelin::provider::codex::input {

// STAND-IN body: see the header.
std::string approval_reply(const Json&, bool, const threads::messages::Answers&) { return {}; }

}  // namespace quorbelin::provider::codex::input
