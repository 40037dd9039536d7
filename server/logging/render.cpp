/*
 * Renders a record in two stages: the body is chosen and scrubbed by its kind, then the time,
 * label and origin fields are put in front and line breaks are flattened. A body that parses as a
 * JSON object or array is handled as a value, so that error search, outline and scrubbing see
 * names and nesting, and becomes text last. Other text is redacted or reduced to its length.
 * Nothing is kept between calls.
 */
#include "logging/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "logging/clock.h"
#include "logging/debug_log.h"
#include "logging/core/scrub.h"

namespace quorbelin::logging::render {

namespace {

constexpr size_t kTextLimit = 4000;

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    // An invalid byte gives length 0 and counts as one character, which also keeps the loop
    // moving. "héllo" is 6 bytes and counts 5.
    size_t n = utf8::sequence_length(text, i);
    i += n ? n : 1;
  }
  return count;
}

bool keeps_value(std::string_view name) {
  constexpr std::string_view kKept[] = {"key",    "type",    "kind",       "name",   "tool",
                                        "role",   "event",   "model",      "status", "method",
                                        "action", "subtype", "stop_reason"};
  if (std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept)) return true;
  // Only the ending is compared, so "id", "session_id" and "toolUseId" all keep their values.
  return name.size() >= 2 && (name.ends_with("id") || name.ends_with("Id") || name.ends_with("ID"));
}

// A bare JSON string or number counts as plain text: the body "abc" with its quotes is logged
// quotes and all.
std::optional<Json> parse_container(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !(parsed->is_array() || parsed->is_object())) return std::nullopt;
  return std::move(*parsed);
}

std::string scrubbed_text(Json value) {
  scrub::scrub(value);
  return to_text(value);
}

}  // namespace

std::optional<std::string> render(const Record& r) {
  std::string body;
  std::string_view label = level_name(r.level);
  const std::string& text = r.body.text;
  switch (r.body.kind) {
    case Body::Kind::Full:
      if (auto value = parse_container(text))
        body = scrubbed_text(std::move(*value));
      else
        body = scrub::cut(scrub::redact(text), kTextLimit);
      break;
    case Body::Kind::Brief: {
      auto value = parse_container(text);
      // Checked before the level, so that an error report is written even at error level, where
      // other brief bodies are dropped.
      if (value && reports_error(*value)) {
        body = scrubbed_text(std::move(*value));
        label = "error";
      } else if (r.level == LogLevel::Error) {
        return std::nullopt;
      } else if (value) {
        outline(*value, false);
        body = scrubbed_text(std::move(*value));
      } else {
        body = fmt::format("<{} chars>", char_count(text));
      }
      break;
    }
    case Body::Kind::Text:
      // Redacting comes first: a cut through the middle of a token could leave a piece the
      // scrubber no longer recognises.
      body = scrub::cut(scrub::redact(text), kTextLimit);
      break;
  }

  std::string line = fmt::format("{} [{}] ", local_time(r.time), label);
  if (r.pid) line += fmt::format("[pid {}] ", *r.pid);
  if (r.thread) line += fmt::format("[thread {}] ", head_of(*r.thread, 8));
  if (r.message) line += fmt::format("[message {}] ", head_of(*r.message, 8));
  line += r.target;
  if (!r.target.empty() && !body.empty()) line += ": ";
  append_on_one_line(line, body);
  return line;
}

// Only the newline is rewritten; a carriage return passes through unchanged.
void append_on_one_line(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// The result is a view into `id` and must not outlive it. Stepping by whole sequences keeps the
// cut from splitting a character.
std::string_view head_of(std::string_view id, size_t chars) {
  size_t i = 0;
  for (size_t k = 0; k < chars && i < id.size(); ++k) {
    size_t n = utf8::sequence_length(id, i);
    i += n ? n : 1;
  }
  return id.substr(0, i);
}

std::string local_time(uint64_t ms) {
  return clock::local_text(ms, "%Y-%m-%d %H:%M:%S", true);
}

std::string now_text() {
  return local_time(clock::now_ms());
}

bool reports_error(const Json& value) {
  if (value.is_array()) {
    const auto& items = *value.get_ptr<const Json::array_t*>();
    return std::any_of(items.begin(), items.end(), [](const Json& item) { return reports_error(item); });
  }
  if (!value.is_object()) return false;
  const auto& members = *value.get_ptr<const Json::object_t*>();
  // A full pass of its own, because "type" may come after a member that would already have counted
  // as an error.
  for (const auto& [name, item] : members)
    if (name == "type" && item.is_string() && *item.get_ptr<const std::string*>() == "tool_result")
      return false;
  for (const auto& [name, item] : members) {
    if (name == "is_error" && item.is_boolean()) {
      if (item.get<bool>()) return true;
    } else if ((name == "type" || name == "status" || name == "subtype") && item.is_string()) {
      if (debug_log::may_report_error(*item.get_ptr<const std::string*>())) return true;
    } else if (reports_error(item)) {
      return true;
    }
  }
  return false;
}

void outline(Json& value, bool keep) {
  if (value.is_string()) {
    if (!keep) value = fmt::format("<{} chars>", char_count(*value.get_ptr<const std::string*>()));
  } else if (value.is_array()) {
    for (auto& item : *value.get_ptr<Json::array_t*>()) outline(item, keep);
  } else if (value.is_object()) {
    // Each member's own name decides afresh, while arrays hand `keep` on: {"model":["a"]} stays,
    // but {"model":{"text":"abc"}} becomes {"model":{"text":"<3 chars>"}}.
    for (auto& [name, item] : *value.get_ptr<Json::object_t*>()) outline(item, keeps_value(name));
  }
}

std::string to_text(const Json& value) {
  return json::write(value);
}

}  // namespace quorbelin::logging::render
