// The JSON of the OpenCode lines: reading the members of the program's lines, where a member that
// is missing or of another JSON type counts as absent, and writing the lines and configuration
// objects of the application, whose objects list their members in ascending byte order of keys.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "provider/parsed.h"

namespace quorbelin::provider::opencode::members {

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

// A non-negative whole number; none for anything else (floats and negative numbers included).
inline std::optional<uint64_t> whole(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

// A token count: whole(value), else 0.
inline uint64_t count(const Json& value) { return whole(value).value_or(0); }

// The usage of one model request from OpenCode's token counts ("input", "output", "reasoning",
// "cache"."read", "cache"."write"): reasoning counts as output, and the context is everything read.
inline parsed::Usage usage_of(std::string request_id, const Json& tokens) {
  const Json& cache = member(tokens, "cache");
  parsed::Usage usage;
  usage.request_id = std::move(request_id);
  usage.input = count(member(tokens, "input"));
  usage.cache_read = count(member(cache, "read"));
  usage.cache_write = count(member(cache, "write"));
  usage.output = count(member(tokens, "output")) + count(member(tokens, "reasoning"));
  usage.context = usage.input + usage.cache_read + usage.cache_write;
  return usage;
}

// The value with the members of every object in ascending byte order of their keys (the first of a
// repeated key kept).
inline Json sorted(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(sorted(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<const std::pair<const std::string, Json>*> items;
  for (const auto& item : *value.get_ptr<const Json::object_t*>()) items.push_back(&item);
  std::ranges::stable_sort(items, [](const auto* a, const auto* b) { return a->first < b->first; });
  Json out = Json::object();
  for (const auto* item : items) out.emplace(item->first, sorted(item->second));
  return out;
}

// The compact text of sorted(value).
inline std::string write_sorted(const Json& value) { return json::write(sorted(value)); }

}  // namespace quorbelin::provider::opencode::members
