// For tests and fuzzing: what a skim of a line must give, worked out from a full parse.
#pragma once

#include <nlohmann/json.hpp>

#include <utility>

#include "base/utf8.h"
#include "import/sources/skim.h"

namespace quorbelin::import::skim::check {

// The pruning skim.h describes, done on a fully parsed value.
inline Json pruned(const Json& value, const Shape& shape) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(pruned(item, shape));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  using Entries = std::vector<std::pair<const std::string, Json>>;
  auto& entries = static_cast<Entries&>(*out.get_ptr<Json::object_t*>());
  for (const auto& [key, member] : value.items())
    for (const Member& m : shape.members)
      if (m.key == key) entries.emplace_back(key, m.inner ? pruned(member, *m.inner) : member);
  return out;
}

// The verdict and, for a value, its compact text.
inline std::pair<Read, std::string> expected(std::string_view line, const Shape& shape) {
  if (!utf8::is_valid(line)) return {Read::NotUtf8, ""};
  auto full = json::parse(line);
  if (!full) return {Read::NotJson, ""};
  return {Read::Value, json::write(pruned(*full, shape))};
}

inline std::pair<Read, std::string> actual(std::string_view line, const Shape& shape) {
  Json value;
  Read read = skim::read(line, shape, value);
  return {read, read == Read::Value ? json::write(value) : ""};
}

}  // namespace quorbelin::import::skim::check
