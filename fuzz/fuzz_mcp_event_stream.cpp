// Feeds arbitrary bytes, as an MCP server's event-stream reply to the request with id 8, to the
// HTTP transport's event reader: once whole and once cut into pieces at places the input's first
// byte chooses. Nothing may crash; the answer and the notifications found do not depend on the
// cuts; an answer carries the id 8 and no method.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fault.h"
#include "provider/mcp/http.h"

using namespace quorbelin;
using namespace quorbelin::provider::mcp;

namespace {

std::string read(std::string_view bytes, size_t cut) {
  pool::Subscribers subscribers;
  auto [tx, rx] = channel::unbounded<Json>();
  subscribers.with([&](auto& list) { list.push_back(tx); });
  http::EventReader events(8, subscribers);
  bool going = true;
  for (size_t at = 0; going && at < bytes.size(); at += cut) going = events.feed(bytes.substr(at, cut));
  if (going) events.finish();
  auto result = events.result(std::nullopt);
  std::string seen = result ? json::write(*result) : "error: " + result.error();
  if (result && (!result->is_object() || result->contains("method") || (*result)["id"] != 8))
    fault("an answer that is not the request's", seen);
  while (auto note = rx.try_recv()) seen += "\n" + json::write(*note);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = 1 + data[0] % 7;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string whole = read(bytes, bytes.size() + 1);
  std::string pieces = read(bytes, cut);
  if (whole != pieces) fault("the cuts changed what was read", whole + "\n----\n" + pieces);
  return 0;
}
