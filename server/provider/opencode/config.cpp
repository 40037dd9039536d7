#include "provider/opencode/config.h"

namespace quorbelin::provider::opencode::config {

// STAND-IN bodies: see the header.

unsigned major_version() { return 1; }

std::optional<std::string> config_content(const std::optional<Json>&, const std::optional<Json>&,
                                          const std::optional<Json>&, const std::optional<Json>&) {
  return std::nullopt;
}

std::optional<Json> permission_config(const spec::TurnSpec&) { return std::nullopt; }
std::optional<Json> agents_config(const spec::TurnSpec&) { return std::nullopt; }
std::optional<Json> instructions_config(const spec::TurnSpec&) { return std::nullopt; }
std::optional<Json> skills_config(const spec::TurnSpec&) { return std::nullopt; }
std::optional<Json> todo_config() { return std::nullopt; }

}  // namespace quorbelin::provider::opencode::config
