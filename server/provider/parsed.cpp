#include "provider/parsed.h"

#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "base/utf8.h"
#include "system/time.h"
#include "threads/text.h"

namespace quorbelin::provider::parsed {

namespace output = orchestration::output::events;

namespace {

// `text` without Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = threads::text::trim(text);
  if (trimmed.empty()) return trimmed;
  // trim() also took white space off the front: keep that.
  size_t end = static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size();
  return text.substr(0, end);
}

using json::text_at;

// The lines of a text: the pieces between line breaks, a "\r" before a break dropped. A final
// break starts no further line, and an empty text has none.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Lines added and removed by replacing `before` with `after`: everything but the lines the two
// share at their start and, of the rest, at their end.
std::pair<uint32_t, uint32_t> changed_lines(std::string_view before, std::string_view after) {
  auto old_lines = lines(before);
  auto new_lines = lines(after);
  size_t prefix = 0;
  while (prefix < old_lines.size() && prefix < new_lines.size() && old_lines[prefix] == new_lines[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < old_lines.size() - prefix && suffix < new_lines.size() - prefix &&
         old_lines[old_lines.size() - 1 - suffix] == new_lines[new_lines.size() - 1 - suffix])
    ++suffix;
  return {static_cast<uint32_t>(new_lines.size() - prefix - suffix),
          static_cast<uint32_t>(old_lines.size() - prefix - suffix)};
}

std::optional<std::pair<uint32_t, uint32_t>> edit(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  auto all = input.find("replace_all");
  if (all != input.end() && all->is_boolean() && all->get<bool>()) return std::nullopt;
  const std::string* before = text_at(input, "old_string");
  const std::string* after = text_at(input, "new_string");
  if (!before || !after) return std::nullopt;
  return changed_lines(*before, *after);
}

}  // namespace

Parsed text_delta(std::string_view message_id, std::string text) {
  return {Parsed::Event{output::TextDelta{std::string(message_id), std::move(text)}}};
}

Parsed thinking(std::string_view message_id, std::string text) {
  return {Parsed::Event{output::Thinking{std::string(message_id), std::move(text), std::nullopt, std::nullopt}}};
}

Parsed file_touched(std::string_view message_id, std::string path) {
  return {Parsed::Event{output::FileTouched{std::string(message_id), std::move(path)}}};
}

Parsed tool_started(std::string_view message_id, ToolStart start) {
  threads::messages::ToolCall tool;
  tool.id = std::move(start.id);
  tool.name = std::move(start.name);
  tool.summary = std::move(start.summary);
  tool.status = threads::messages::StepStatus::Running;
  tool.subagent = std::move(start.subagent);
  tool.parent = std::move(start.parent);
  tool.started_at = system::time::now_ms();
  return {Parsed::Event{output::ToolStarted{std::string(message_id), std::move(tool)}}};
}

Parsed tool_finished(std::string_view message_id, std::string tool_id, bool is_error, std::string_view output) {
  std::optional<std::string> kept;
  std::string_view trimmed = trim_end(output);
  if (!trimmed.empty()) kept = std::string(utf8::cut(trimmed, kToolOutputMax));
  return {Parsed::Event{output::ToolFinished{std::string(message_id), std::move(tool_id), is_error, std::move(kept)}}};
}

std::string one_line(std::string_view text) {
  std::string joined;
  for (std::string_view word : threads::text::words(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  joined.resize(threads::text::first_chars(joined, kOneLineMax).size());
  return joined;
}

std::string relative(std::string_view root, std::string_view path) {
  while (root.ends_with('/')) root.remove_suffix(1);
  std::string_view rest = path;
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
    rest = path.substr(root.size() + 1);
  if (rest.starts_with("./")) rest.remove_prefix(2);
  return std::string(rest);
}

std::string summarize(const Json& input, std::string_view root) {
  if (!input.is_object()) return {};
  for (const char* key : {"command", "skill", "file_path", "pattern", "url", "description", "query"}) {
    const std::string* text = text_at(input, key);
    if (!text || text->empty()) continue;
    if (std::string_view(key) == "file_path") return one_line(relative(root, *text));
    return one_line(*text);
  }
  return {};
}

std::optional<std::pair<uint32_t, uint32_t>> edit_lines(std::string_view tool, const Json& input) {
  if (tool == "Write") {
    const std::string* content = input.is_object() ? text_at(input, "content") : nullptr;
    if (!content) return std::nullopt;
    return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(lines(*content).size()), 0};
  }
  if (tool == "Edit") return edit(input);
  if (tool == "MultiEdit") {
    if (!input.is_object()) return std::nullopt;
    auto edits = input.find("edits");
    if (edits == input.end() || !edits->is_array()) return std::nullopt;
    std::pair<uint32_t, uint32_t> sum{0, 0};
    for (const Json& one : *edits) {
      auto counts = edit(one);
      if (!counts) return std::nullopt;
      sum.first += counts->first;
      sum.second += counts->second;
    }
    return sum;
  }
  return std::nullopt;
}

}  // namespace quorbelin::provider::parsed
