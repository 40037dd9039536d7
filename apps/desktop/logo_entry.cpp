/*
 * Treats the launcher entry as plain lines, without parsing its groups. The reader and the
 * rewriter share one splitter, whose views point into the caller's text, so that text must outlive
 * them.
 */
#include "logo_entry.h"

namespace quorbelin::desktop::logo::launcher {

std::vector<std::string_view> entry_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // After a final LF nothing is left, so "a\n" gives one line and a rewrite adds no blank one.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

std::optional<std::string_view> shown_icon(std::string_view text) {
  for (std::string_view line : entry_lines(text))
    if (line.starts_with("Icon=")) return line.substr(5);
  return std::nullopt;
}

std::string rewrite_entry(std::string_view text, std::string_view icon) {
  std::string out;
  out.reserve(text.size() + icon.size() + 1);
  for (std::string_view line : entry_lines(text)) {
    if (line.starts_with("Icon=")) {
      out += "Icon=";
      out += icon;
    } else {
      out += line;
    }
    out += '\n';
  }
  return out;
}

}  // namespace quorbelin::desktop::logo::launcher
