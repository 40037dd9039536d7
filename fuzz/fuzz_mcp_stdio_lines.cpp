// Feeds arbitrary bytes, as an MCP server's standard output, to the stdio transport's line
// handling, with waiters for the ids 1, 2 and 3. Nothing may crash; a waiter only ever gets an
// answer carrying its own id; every line written back to the server is one JSON object.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fault.h"
#include "provider/mcp/stdio.h"

using namespace quorbelin;
using namespace quorbelin::provider::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 0;
  ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  system::process::Fd reader(ends[0]);
  stdio::StdioServer::Shared shared;
  shared.input.reset(ends[1]);
  pool::Subscribers subscribers;
  auto [note_tx, note_rx] = channel::unbounded<Json>();
  subscribers.with([&](auto& list) { list.push_back(note_tx); });
  channel::Receiver<stdio::Reply> waiters[3];
  shared.pending.with([&](auto& pending) {
    for (uint64_t id = 1; id <= 3; ++id) {
      auto [tx, rx] = channel::one_shot<stdio::Reply>();
      pending.emplace(id, std::move(tx));
      waiters[id - 1] = std::move(rx);
    }
  });

  // Lines as the output reader cuts them: at "\n", a "\r" before it dropped, bytes that are not
  // UTF-8 skipped.
  for (size_t at = 0; at <= bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (utf8::is_valid(line)) stdio::handle_line(shared, subscribers, line);
    at = end + 1;
  }

  for (uint64_t id = 1; id <= 3; ++id) {
    auto got = waiters[id - 1].try_recv();
    if (!got) continue;
    if (!*got) fault("a waiter got an error", got->error());
    const Json& answer = **got;
    if (!answer.is_object() || !answer.contains("id") || answer.contains("method") || answer["id"] != id)
      fault("a waiter got another answer", json::write(answer));
  }
  while (auto note = note_rx.try_recv())
    if (!note->is_object() || note->contains("id") || !note->contains("method"))
      fault("a subscriber got what is no notification", json::write(*note));

  std::string written;
  char chunk[65536];
  for (ssize_t n; (n = ::read(reader.get(), chunk, sizeof chunk)) > 0;) written.append(chunk, static_cast<size_t>(n));
  for (size_t at = 0; at < written.size();) {
    size_t end = written.find('\n', at);
    if (end == std::string::npos) fault("a reply without its line feed", written.substr(at));
    auto reply = json::parse(std::string_view(written).substr(at, end - at));
    if (!reply || !reply->is_object()) fault("a reply that is no JSON object", written.substr(at, end - at));
    at = end + 1;
  }
  return 0;
}
