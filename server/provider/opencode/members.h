// The JSON of the OpenCode lines: reading the members of the program's lines, where a member that
// is missing or of another JSON type counts as absent, and writing the lines and configuration
// objects of the application, whose objects list their members in ascending byte order of keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "provider/members.h"
#include "provider/parsed.h"

namespace quorbelin::provider::opencode::members {

using provider::members::member;
using provider::members::text_at;
using provider::members::whole;
using provider::members::count;
using provider::members::text_or;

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

using provider::members::write_sorted;

}  // namespace quorbelin::provider::opencode::members
