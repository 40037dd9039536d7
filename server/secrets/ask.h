// What the agent-facing tool `request_secret` reads and answers: its input schema, the reading of
// a call's arguments, and the result text the agent gets back. The agent is told where the secret
// was saved, never the secret itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "secrets/types.h"

namespace quorbelin::secrets {

// How long a request waits for the person when the call names no time.
inline constexpr std::chrono::milliseconds kDefaultTimeout{600'000};
inline constexpr std::chrono::milliseconds kMinTimeout{1'000};
inline constexpr std::chrono::milliseconds kMaxTimeout{3'600'000};

// One request as the agent made it.
struct SecretAsk {
  std::string label;                       // trimmed, never empty
  std::string reason;                      // trimmed, possibly empty
  std::optional<std::string> placeholder;  // trimmed, never empty when present
  std::chrono::milliseconds timeout = kDefaultTimeout;  // 1 s to 1 h

  // Reads the tool call's arguments. Only a usable "label" is insisted on ("Give the secret a
  // label"); a "timeoutMs" that is not a non-negative integer gives the default, and one out of
  // range is clamped.
  static Result<SecretAsk> parse(const Json& args);

  bool operator==(const SecretAsk&) const = default;
};

// The tool's JSON input schema, its object members in byte order of their keys.
Json input_schema();

// The tool's result text (compact JSON): the file and how to use it when a secret was saved,
// otherwise the final status and a hint to ask again.
std::string tool_result(SecretStatus status, const std::optional<std::filesystem::path>& file);

}  // namespace quorbelin::secrets
