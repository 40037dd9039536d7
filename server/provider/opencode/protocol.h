// The OpenCode bridge's wire, shared by its two ends: the application writes one request line and
// then input lines to the bridge's standard input, and reads the bridge's event lines from its
// standard output. Every line is one compact JSON object with its keys in ascending byte order.
//
// The request line is read strictly: keys in any order, unknown keys skipped, a key given twice or
// a required key missing refused, every value of its own JSON type.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "base/result.h"

namespace quorbelin::provider::opencode::bridge {

// A slash command run instead of a plain prompt: its name without "/" and its argument text.
struct SlashCommand {
  std::string name;
  std::string text;
  bool operator==(const SlashCommand&) const = default;
};

// The turn, as the first line hands it to the bridge.
struct Request {
  std::string agent;  // "build", or "plan" in plan mode
  std::string bin;    // the OpenCode program; empty when none was found
  std::optional<SlashCommand> command;
  uint64_t compact_window = 0;  // tokens at which the session is compacted; 0 never
  std::optional<std::string> effort;
  std::vector<std::string> files;  // image files attached to the prompt
  std::optional<std::string> model;  // "provider/model"
  Json permissions;                  // the session's permission rules, handed on unchanged
  std::string root;
  std::optional<std::string> session_id;  // none starts a new session
  std::optional<std::string> system_prompt;
  std::string text;
  bool operator==(const Request&) const = default;
};

// The request line, without its line end.
std::string write_request(const Request& request);
// One request line (its line end and surrounding white space allowed); fails with the reader's
// description of the fault, e.g. "missing field `files`".
Result<Request> read_request(std::string_view line);

// What an input line asks of the bridge.
enum class InputKind : uint8_t { Steer, Permission, Question, QuestionReject, Form, FormCancel, Interrupt };
// The kind named by the line's "type"; none for a line of no known type, which is ignored.
std::optional<InputKind> input_kind(const Json& line);

}  // namespace quorbelin::provider::opencode::bridge

QUORBELIN_RECORD_DECL(quorbelin::provider::opencode::bridge::SlashCommand);
QUORBELIN_RECORD_DECL(quorbelin::provider::opencode::bridge::Request);
