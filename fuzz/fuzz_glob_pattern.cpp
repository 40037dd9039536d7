// Feeds arbitrary patterns and paths to the glob compiler. Input: a pattern, a line feed, a path.
// Checks: a refused pattern gets a sentence of the compiler's own (never a regex syntax error from
// a faulty translation); a pattern without wildcards matches itself; every path matches its own
// escaped form; and whatever matches with "*" stopping at "/" also matches with it crossing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fault.h"
#include "harness/tools/search.h"

using quorbelin::harness::tools::search::GlobPattern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t feed = input.find('\n');
  std::string_view pattern = input.substr(0, feed);
  std::string path = quorbelin::utf8::make_valid(feed == std::string_view::npos ? "" : input.substr(feed + 1));

  auto strict = GlobPattern::compile(pattern, false);
  auto crossing = GlobPattern::compile(pattern, true);
  for (const auto* compiled : {&strict, &crossing}) {
    if (compiled->has_value()) continue;
    const std::string& error = compiled->error();
    // The regex engine may refuse a translation only for its size or depth, never for its syntax.
    if (!error.starts_with("The glob pattern ") ||
        (error.starts_with("The glob pattern does not compile: ") && error.find("too large") == std::string::npos &&
         error.find("depth") == std::string::npos))
      fault("glob refused with", error);
  }
  if (strict.has_value() != crossing.has_value()) fault("compiles in one mode only", pattern);
  if (!strict) return 0;
  if (strict->matches(path) && !crossing->matches(path)) fault("crossing matches less than strict", input);
  if (pattern.find_first_of("*?[{\\") == std::string_view::npos && quorbelin::utf8::is_valid(pattern) &&
      !strict->matches(pattern))
    fault("a plain pattern misses itself", pattern);

  std::string escaped;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '\\') escaped += '\\';
    escaped += c;
  }
  auto exact = GlobPattern::compile(escaped, false);
  if (exact && !exact->matches(path)) fault("an escaped path misses itself", path);
  return 0;
}
