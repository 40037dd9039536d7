#include "provider/claude/parse/stream.h"

namespace quorbelin::provider::claude::parse::stream {

// STAND-IN body: see the header.
std::vector<parsed::Parsed> parse(const Json&, std::string_view, std::string_view) { return {}; }

}  // namespace quorbelin::provider::claude::parse::stream
