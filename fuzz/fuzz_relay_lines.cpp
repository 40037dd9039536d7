// Feeds arbitrary bytes to what the relay reads from a connection: the bounded line reader, then
// each line as a handshake or a proxied request handled by the application's own MCP server.
// Nothing may crash; lines are valid UTF-8 within their bound, and every answer writes as JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fault.h"
#include "provider/mcp/relay.h"
#include "provider/mcp/wire.h"

using namespace quorbelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("relay-lines", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  ::lseek(fd, 0, SEEK_SET);
  provider::mcp::wire::Lines lines(fd);
  constexpr size_t kBound = 4096;
  while (auto line = lines.next(kBound)) {
    if (line->size() > kBound) fault("line over its bound", *line);
    if (!utf8::is_valid(*line)) fault("line not UTF-8", *line);
    auto message = json::parse(*line);
    if (!message || !message->is_object()) continue;
    (void)provider::mcp::wire::port_of(*message);
    std::string method = message->contains("method") && (*message)["method"].is_string()
                             ? (*message)["method"].get<std::string>()
                             : std::string();
    // What the relay forwards to a pooled server: the request's progress token becomes the relay's
    // own, and the server's progress for it reaches the client with the client's token again.
    if (message->contains("id")) {
      provider::mcp::relay::ProgressTokens tokens;
      Json forwarded = message->contains("params") ? (*message)["params"] : Json();
      Json asked = forwarded.is_object() && forwarded.contains("_meta") && forwarded["_meta"].is_object() &&
                           forwarded["_meta"].contains("progressToken")
                       ? forwarded["_meta"]["progressToken"]
                       : Json();
      auto key = provider::mcp::relay::own_progress_token(tokens, forwarded);
      if (key.has_value() == asked.is_null()) fault("a progress token was rewritten wrongly", *line);
      if (key) {
        Json own = forwarded["_meta"]["progressToken"];
        Json note{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progressToken", own}}}};
        auto back = provider::mcp::relay::for_client(tokens, note);
        if (!back || (*back)["params"]["progressToken"] != asked) fault("progress lost its client's token", *line);
      }
    }
    // A server notification of this shape for a client that asked for nothing: never progress.
    if (auto out = provider::mcp::relay::for_client({}, *message); out && method == "notifications/progress")
      fault("progress reached a client that did not ask for it", *line);
    if (method == "tools/call") continue;  // waits on the application's handler
    Json params = message->contains("params") ? (*message)["params"] : Json();
    auto result = provider::mcp::relay::own_request("t", method, params, [] { return true; });
    if (result && !json::parse(json::write(*result))) fault("result does not write as JSON", method);
  }
  ::close(fd);
  return 0;
}
