#include "provider/opencode/run.h"

namespace quorbelin::provider::opencode::run {

// STAND-IN bodies: see the header.

std::vector<std::string> turn_args(const spec::TurnSpec&) { return {}; }

std::vector<parsed::Parsed> parse(const Json&, const spec::TurnSpec&, std::string_view) { return {}; }

}  // namespace quorbelin::provider::opencode::run
