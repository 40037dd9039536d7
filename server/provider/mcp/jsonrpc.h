// The one reader of JSON-RPC 2.0 messages: what a parsed message is (a request, a notification or
// an answer) and its id, for every side of MCP the application speaks.
//
//   auto message = jsonrpc::read(value);
//   if (message.kind == jsonrpc::Kind::Answer)
//     if (auto id = jsonrpc::number(*message.id)) ...   // only our own ids are plain numbers
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace quorbelin::provider::mcp::jsonrpc {

enum class Kind {
  Request,       // "id" and "method"
  Notification,  // "method" without "id"
  Answer,        // "id" without "method": a result or an error
  Other,         // not an object, or neither key
};

struct Message {
  Kind kind = Kind::Other;
  const Json* id = nullptr;      // the "id" member as it came, when there is one
  const Json* method = nullptr;  // the "method" member as it came (any JSON value)
  // The method's name; empty when "method" is missing or not a string.
  std::string_view method_name() const;
};

// Takes `value` apart; the result points into it.
Message read(const Json& value);

// The id as a number when it is a non-negative JSON integer (never a string or a float such as 8.0).
std::optional<uint64_t> number(const Json& id);

}  // namespace quorbelin::provider::mcp::jsonrpc
