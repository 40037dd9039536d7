/*
 * Sorts a parsed JSON value into request, notification or answer by the keys it has.
 */
#include "provider/mcp/jsonrpc.h"

#include <nlohmann/json.hpp>

namespace quorbelin::provider::mcp::jsonrpc {

std::string_view Message::method_name() const {
  if (!method || !method->is_string()) return {};
  return method->get_ref<const std::string&>();
}

// The result points into `value`, which must outlive it. A null `id` still counts as present.
Message read(const Json& value) {
  Message message;
  if (!value.is_object()) return message;
  if (auto it = value.find("id"); it != value.end()) message.id = &*it;
  if (auto it = value.find("method"); it != value.end()) message.method = &*it;
  if (message.id)
    message.kind = message.method ? Kind::Request : Kind::Answer;
  else if (message.method)
    message.kind = Kind::Notification;
  return message;
}

// Negative, fractional and string ids give nothing, so they match no request.
std::optional<uint64_t> number(const Json& id) {
  if (id.is_number_unsigned()) return id.get<uint64_t>();
  if (id.is_number_integer() && id.get<int64_t>() >= 0) return static_cast<uint64_t>(id.get<int64_t>());
  return std::nullopt;
}

}  // namespace quorbelin::provider::mcp::jsonrpc
