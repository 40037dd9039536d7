#include "provider/claude/input.h"

namespace quorbelin::provider::claude::input {

// STAND-IN bodies: see the header.

std::vector<std::string> turn_args(const TurnSpec&) { return {}; }

std::string user_line(std::string_view, std::span<const Image>, std::optional<std::string_view>) { return {}; }

std::string approval_reply(const Json&, bool, const threads::messages::Answers&) { return {}; }

}  // namespace quorbelin::provider::claude::input
