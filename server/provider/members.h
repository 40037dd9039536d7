// The JSON of the agent programs' lines: reading the members of their output lines, where a
// member that is missing or of another JSON type than the one asked for counts as absent, and the
// form of the lines and settings handed to them, whose objects list their members in ascending
// byte order of their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_members.h"

namespace quorbelin::provider::members {

using json::member;
using json::optional_text;
using json::text_at;
using json::text_or;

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

// The compact text of json::sorted(value).
inline std::string write_sorted(const Json& value) { return json::write(json::sorted(value)); }

}  // namespace quorbelin::provider::members
