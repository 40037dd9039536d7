#include "provider/hooks.h"

#include "threads/text.h"

namespace quorbelin::provider::hooks {

// STAND-IN body: see the header.
std::vector<std::string> codex_args(const spec::TurnSpec&) { return {}; }

std::vector<std::pair<std::string, std::string>> antigravity_env(const spec::TurnSpec& spec) {
  if (!spec.instructions || threads::text::trim(*spec.instructions).empty()) return {};
  return {{"QUORBELIN_SYSTEM_PROMPT", std::string(*spec.instructions)}};
}

}  // namespace quorbelin::provider::hooks
