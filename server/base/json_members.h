// The members of JSON objects that other programs wrote, where a member that is missing, or of
// another JSON type than the one asked for, counts as absent; a value that is no object has none.
// And the one key order of generic values written for other programs and for the logs.
//
//   const std::string* id = json::text_at(line, "id");           // null when absent
//   std::string title = json::text_or(line, "title", "Untitled");
//   std::string text = json::write(json::sorted(value));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quorbelin::json {

// The member `key` of an object; null when the value is no object or has no such member.
inline const Json& member(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(std::string(key));
  return it == object.end() ? none : *it;
}

// The member `key` when it holds a string.
inline const std::string* text_at(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

// A copy of the member `key` when it holds a string.
inline std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  const std::string* text = text_at(object, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The member `key` when it holds a string, else `fallback`.
inline std::string text_or(const Json& object, std::string_view key, std::string_view fallback = {}) {
  const std::string* text = text_at(object, key);
  return text ? *text : std::string(fallback);
}

// A copy with the members of every object, at every depth, in ascending byte order of their keys.
// Only the order changes: a key given twice stays twice, in its first order (a reader that takes
// the later of two keys still finds the later value).
Json sorted(const Json& value);

}  // namespace quorbelin::json
