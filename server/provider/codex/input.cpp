#include "provider/codex/input.h"

namespace quorbelin::provider::codex::input {

std::vector<std::string> turn_args() {
  return {"app-server", "-c", "tools.update_plan.enabled=true", "-c",
          "features.default_mode_request_user_input=true"};
}

// STAND-IN bodies: see the header.

std::vector<std::string> turn_input(const TurnSpec&) { return {}; }

std::string steer_input(std::string_view, std::string_view, std::string_view,
                        std::span<const threads::messages::Attachment>) {
  return {};
}

std::vector<std::string> agents_args(const TurnSpec&) { return {}; }

std::vector<std::string> compact_args(const TurnSpec&) { return {}; }

}  // namespace quorbelin::provider::codex::input
