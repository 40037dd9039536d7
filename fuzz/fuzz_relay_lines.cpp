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
    if (method == "tools/call") continue;  // waits on the application's handler
    Json params = message->contains("params") ? (*message)["params"] : Json();
    auto result = provider::mcp::relay::own_request("t", method, params, [] { return true; });
    if (result && !json::parse(json::write(*result))) fault("result does not write as JSON", method);
  }
  ::close(fd);
  return 0;
}
