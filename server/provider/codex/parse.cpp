#include "provider/codex/parse.h"

namespace quorbelin::provider::codex::parse {

// STAND-IN body: see the header.
std::vector<parsed::Parsed> parse(const Json&, const spec::TurnSpec&, std::string_view) { return {}; }

}  // namespace quorbelin::provider::codex::parse
