// Codex's plan usage, as fresh as the person's last Codex message: the last rate-limit report the
// Codex CLI wrote into its own session files. Nothing is asked over the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "usage/fetch/cache.h"

namespace quorbelin::usage::codex {

// Reads the report of the newest of the 30 newest session files that holds one.
Fetched usage(ProviderUsage base);

// The last rate-limit line of a session file, read backwards in 256 KiB chunks so that a large
// file whose last report is near its end costs little. None when the file has none or cannot be
// read.
std::optional<Json> latest_limits(const std::filesystem::path& file);

inline constexpr uint64_t kChunk = 262'144;
// The same over bytes read by `read(offset, length, into)` from a file of `size` bytes (false on a
// failed read), in chunks of `chunk` bytes; the engine reads files with it, the fuzzer memory.
std::optional<Json> latest_limits(uint64_t size,
                                  const std::function<bool(uint64_t offset, size_t length, std::string& into)>& read,
                                  uint64_t chunk = kChunk);

// The record a rate-limit line gives, its reset times judged against `now_ms`.
ProviderUsage from_report(ProviderUsage base, const Json& line, uint64_t now_ms);

}  // namespace quorbelin::usage::codex
