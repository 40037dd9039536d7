#include "provider/opencode/serve.h"

namespace quorbelin::provider::opencode::serve {

// STAND-IN bodies: see the header.

std::string bridge_request(const spec::TurnSpec&) { return {}; }

std::string steer_line(std::string_view, std::span<const threads::messages::Attachment>) { return {}; }

}  // namespace quorbelin::provider::opencode::serve
