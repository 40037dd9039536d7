// The JSON of the agent programs' lines: reading the members of their output lines, where a
// member that is missing or of another JSON type than the one asked for counts as absent, and the
// form of the lines and settings handed to them, whose objects list their members in ascending
// byte order of their names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quorbelin::provider::members {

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

// The member `key` when it holds a string, else `fallback`.
inline std::string text_or(const Json& object, std::string_view key, std::string_view fallback = {}) {
  const std::string* text = text_at(object, key);
  return text ? *text : std::string(fallback);
}

// Whether the member `key` is the JSON value true.
inline bool is_true(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

// A non-negative whole number; none for anything else (floats and negative numbers included).
inline std::optional<uint64_t> whole(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

// A token count: whole(value), else 0.
inline uint64_t count(const Json& value) { return whole(value).value_or(0); }

// A copy with the members of every object, at every depth, in ascending byte order of their names;
// of a name given twice the first member is kept.
inline Json sorted(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::map<std::string, const Json*> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.emplace(it.key(), &it.value());
  Json out = Json::object();
  for (const auto& [k, v] : keys) out[k] = sorted(*v);
  return out;
}

// The compact text of sorted(value).
inline std::string write_sorted(const Json& value) { return json::write(sorted(value)); }

}  // namespace quorbelin::provider::members
