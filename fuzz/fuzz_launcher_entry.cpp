// Feeds any text to the launcher entry's rewrite: the same lines come out, in order, each ended by
// one LF, except that every "Icon=" line names the new icon; and the rewritten entry shows it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fault.h"
#include "logo_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorbelin::desktop::logo::launcher;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kIcon = "org.quorbelin.Quorbelin-logo-snow-1700000000000";
  std::string out = rewrite_entry(text, kIcon);
  auto before = entry_lines(text), after = entry_lines(out);
  if (before.size() != after.size()) fault("the line count changed", out);
  if (!out.empty() && out.back() != '\n') fault("the last line has no end", out);
  bool has_icon = false;
  for (size_t i = 0; i < before.size(); ++i) {
    bool icon = before[i].starts_with("Icon=");
    has_icon = has_icon || icon;
    std::string expected = icon ? "Icon=" + std::string(kIcon) : std::string(before[i]);
    if (after[i] != expected) fault("a line changed", after[i]);
  }
  if (has_icon && shown_icon(out) != kIcon) fault("the entry does not show the new icon", out);
  if (rewrite_entry(out, kIcon) != out) fault("a second rewrite changed the entry", out);
  return 0;
}
