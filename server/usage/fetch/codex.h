// Codex's plan usage, as fresh as the person's last Codex message: the last rate-limit report the
// Codex CLI wrote into its own session files. Nothing is asked over the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <span>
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
// Fills `into` with the bytes of the file at `offset`; false when they cannot all be read.
using ReadAt = std::function<bool(uint64_t offset, std::span<char> into)>;
// The same over a file of `size` bytes read through `read`, in chunks of `chunk` bytes from its
// end; the engine reads files with it, the fuzzer memory.
std::optional<Json> latest_limits(uint64_t size, const ReadAt& read, uint64_t chunk = kChunk);

// One line of a session file (without its newline) as a rate-limit line; none when it is not one.
std::optional<Json> report_line(std::string_view line);

// The record a rate-limit line gives, its reset times judged against `now_ms`.
ProviderUsage from_report(ProviderUsage base, const Json& line, uint64_t now_ms);

}  // namespace quorbelin::usage::codex
