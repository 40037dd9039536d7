// Feeds arbitrary text to the thread, message and message-part readers. Nothing may crash, and
// whatever a reader accepts must write and read back to an equal record, through text and
// through an in-memory JSON value alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "base/record.h"
#include "fault.h"
#include "provider/mcp/config.h"
#include "round_trip.h"
#include "threads/messages.h"
#include "threads/types.h"

namespace {

using namespace quorbelin;

template <class T>
void round_trip(std::string_view text) {
  auto read = read_write_read<T>(text);
  if (!read) return;
  const auto& [first, written, again] = *read;
  if (json::to_text(again) != written) fault("second writing differs", written);
  auto through_value = json::from_value<T>(json::to_value(first));
  if (!through_value || !(*through_value == first)) fault("in-memory value differs", written);
  if constexpr (std::is_same_v<T, threads::messages::Message>) {
    // Text parts read back share the message text; holding their own text instead writes the same.
    threads::messages::Message own = first;
    own.parts = threads::messages::owned_parts(first);
    if (json::to_text(own) != written || !(own == first)) fault("a shared text part writes differently", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<threads::types::Thread>(text);
  round_trip<threads::messages::Message>(text);
  round_trip<threads::messages::MessagePart>(text);
  round_trip<provider::mcp::config::McpServer>(text);
  round_trip<provider::mcp::config::Secrets>(text);
  // A server file reads back as the record it was written from.
  if (auto server = json::from_text<provider::mcp::config::McpServer>(text)) {
    auto again = json::from_text<provider::mcp::config::McpServer>(provider::mcp::config::file_text(*server));
    if (!again || !(*again == *server)) fault("a server file reads back differently", text);
  }
  return 0;
}
