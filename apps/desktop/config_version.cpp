// The semantic-version reader of the configuration, on its own so that the update check's readers
// can be built without the rest of the configuration.
#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "config.h"

namespace quorbelin::desktop::config {

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

namespace {

// from_chars takes neither sign nor space for an unsigned value and stops at the first foreign
// character, so the end check refuses "1x"; a number too large for 64 bits comes back as an error.
// "0" passes, "01" does not.
bool read_number(std::string_view part, uint64_t& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

// Splits at each dot: "rc.1" is checked as "rc" and "1". A leading, doubled or trailing dot leaves
// an empty identifier, which is refused.
bool valid_identifiers(std::string_view dotted) {
  if (dotted.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    std::string_view id = dotted.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    // The cast matters because isalnum is undefined for a negative char.
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> parse_version(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("invalid version `{}`", text)); };
  SemVer v;
  std::string_view core = text;
  // The build part goes first because it may hold hyphens itself: in "1.2.3+a-b" the search for a
  // pre-release would otherwise cut inside it.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = core.substr(plus + 1);
    if (!valid_identifiers(v.build)) return bad();
    core = core.substr(0, plus);
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = core.substr(dash + 1);
    if (!valid_identifiers(v.pre)) return bad();
    core = core.substr(0, dash);
  }
  size_t d1 = core.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  if (!read_number(core.substr(0, d1), v.major) || !read_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !read_number(core.substr(d2 + 1), v.patch))
    return bad();
  return v;
}

}  // namespace quorbelin::desktop::config
