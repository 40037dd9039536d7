/*
 * Carries JSON-RPC messages to an MCP server as HTTP POSTs and turns whatever comes back into one
 * answer or one error sentence. `send_request` runs `exchange` on a detached thread; `exchange`
 * decides from the reply's head whether the body goes to an `EventReader` or is collected as plain
 * JSON. The session id from a reply is kept for the next request that is built, and copies of a
 * server share it along with the alive flag.
 */
#include "provider/mcp/http.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/unicode.h"
#include "base/utf8.h"
#include "provider/mcp/jsonrpc.h"

namespace quorbelin::provider::mcp::http {

namespace {

namespace client = system::http;

constexpr std::string_view kProtocol = "2025-06-18";
constexpr size_t kErrorChars = 300;

// Header text a person could read: printable ASCII and tabs.
bool visible(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

bool event_stream(const client::Response& head) {
  auto type = head.header("content-type");
  return type && visible(*type) && type->size() >= 17 && type->starts_with("text/event-stream");
}

// The first `count` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t chars = 0; end < text.size() && chars < count; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

}  // namespace

// ---- one streamed reply --------------------------------------------------------------------------

bool EventReader::feed(std::string_view bytes) {
  return lines_.feed(bytes, [this](std::string_view text) { return line(text); });
}

void EventReader::finish() {
  lines_.finish([this](std::string_view text) { return line(text); });
}

bool EventReader::line(std::string_view text) {
  if (!utf8::is_valid(text)) {
    not_text_ = true;
    return false;
  }
  if (text.size() >= 5 && text.starts_with("data:")) {
    // The pieces of one event's data join with nothing between them.
    event_ += unicode::trim_start(text.substr(5));
    return true;
  }
  // Other fields, such as "event:" or "id:", are skipped. A blank line closes the event, and one
  // with no data collected does nothing.
  if (!text.empty() || event_.empty()) return true;
  // Emptied before parsing, so an event with bad JSON is dropped whole and the next one starts
  // clean.
  auto value = json::parse(std::exchange(event_, std::string()));
  if (!value) return true;
  jsonrpc::Message rpc = jsonrpc::read(*value);
  if (rpc.kind == jsonrpc::Kind::Notification) {
    pool::announce(subscribers_, *value);
  } else if (rpc.kind == jsonrpc::Kind::Answer && jsonrpc::number(*rpc.id) == id_) {
    answer_ = std::move(*value);
    return false;
  }
  return true;
}

// The order matters: `line` stops the read itself once it has the answer or meets invalid text, so
// those two outcomes are looked at before any read error.
Reply EventReader::result(const std::optional<std::string>& read_error) const {
  if (answer_) return *answer_;
  if (not_text_) return fail("The MCP server's reply broke off: stream did not contain valid UTF-8");
  if (read_error) return fail(fmt::format("The MCP server's reply broke off: {}", *read_error));
  return fail("The MCP server ended its reply without an answer");
}

// ---- the transport -------------------------------------------------------------------------------

HttpServer::HttpServer(std::string url, std::map<std::string, std::string> headers,
                       std::shared_ptr<pool::Subscribers> subscribers, Limits limits)
    : url_(std::make_shared<const std::string>(std::move(url))),
      headers_(std::make_shared<const std::map<std::string, std::string>>(std::move(headers))),
      session_(std::make_shared<Locked<std::optional<std::string>>>()),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      subscribers_(std::move(subscribers)),
      limits_(limits) {}

// Hands out a copy taken under the lock, as another thread's reply may replace the id at any
// moment.
std::optional<std::string> HttpServer::session() const {
  return session_->with([](const auto& id) { return id; });
}

client::Request HttpServer::build(const Json& message) const {
  client::Request request{.method = "POST", .url = *url_, .body = json::write(message)};
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"},
                     {"MCP-Protocol-Version", std::string(kProtocol)}};
  if (auto id = session()) request.headers.emplace_back("Mcp-Session-Id", *id);
  // The configured headers are appended after the built-in ones and do not replace them in the
  // list.
  for (const auto& [name, value] : *headers_) request.headers.emplace_back(name, value);
  request.connect_limit = limits_.connect;
  request.limit = limits_.exchange;
  return request;
}

// A reply without a readable id leaves the earlier session in place.
void HttpServer::keep_session(const client::Response& head) const {
  auto id = head.header("mcp-session-id");
  if (id && visible(*id)) session_->with([&](auto& session) { session = *id; });
}

Result<client::Response> HttpServer::post(const Json& message) const {
  client::Request request = build(message);
  request.on_body = [](std::string_view) { return true; };
  auto reply = client::send(request);
  if (!reply) {
    // Only a missing reply clears the flag; an error status still counts as reached and is
    // returned to the caller.
    alive_->store(false);
    return fail(fmt::format("Could not reach {}: {}", *url_, reply.error()));
  }
  keep_session(*reply);
  return reply;
}

Reply HttpServer::exchange(uint64_t id, const Json& message) const {
  client::Request request = build(message);
  std::optional<client::Response> head;
  bool stream = false;
  std::string body;
  EventReader events(id, *subscribers_);
  // Runs before the body arrives, because `on_body` needs `stream` to choose where the pieces go.
  // An error status is never read as a stream, so its text can be quoted below.
  request.on_head = [&](const client::Response& got) {
    head = got;
    keep_session(got);
    stream = got.status >= 200 && got.status <= 299 && event_stream(got);
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (stream) return events.feed(piece);
    body.append(piece);
    return true;
  };
  auto sent = client::send(request);
  // The head, not `sent`, shows whether the server was reached: a transfer that breaks off later
  // has a head and is handled further down.
  if (!head) {
    alive_->store(false);
    return fail(fmt::format("Could not reach {}: {}", *url_, sent ? "no reply" : sent.error()));
  }
  long status = head->status;
  // With a session held, 404 means that the server no longer knows it; without one it is an
  // ordinary error status and the server stays alive.
  if (status == 404 && session()) {
    alive_->store(false);
    return fail("The MCP server ended its session");
  }
  if (status < 200 || status > 299) {
    // The body is quoted only when it arrived whole and is valid UTF-8. A 401 with " no token "
    // reads "The MCP server answered 401: no token. Check the server's headers."
    std::string_view text = sent && utf8::is_valid(body) ? unicode::trim(body) : std::string_view();
    return fail(fmt::format("The MCP server answered {}: {}.{}", status, first_chars(text, kErrorChars),
                            status == 401 || status == 403 ? " Check the server's headers." : ""));
  }
  if (stream) {
    // Leftover text is processed only after a clean end; after a broken transfer it may be half a
    // line.
    if (sent && !events.answered()) events.finish();
    return events.result(sent ? std::nullopt : std::optional<std::string>(sent.error()));
  }
  if (!sent) return fail(sent.error());
  if (!utf8::is_valid(body)) return fail("stream did not contain valid UTF-8");
  auto value = json::parse(body);
  if (!value) return fail(fmt::format("The MCP server sent bad JSON: {}", value.error()));
  return std::move(*value);
}

channel::Receiver<Reply> HttpServer::send_request(uint64_t id, const Json& message) const {
  auto [tx, rx] = channel::unbounded<Reply>();
  try {
    // The thread owns copies of the server and the message, so it may outlive both the caller and
    // the original server.
    std::thread([server = *this, id, message, tx = std::move(tx)]() mutable {
      tx.send(server.exchange(id, message));  // a receiver that stopped waiting drops it
    }).detach();
  } catch (const std::system_error&) {
    // The sending end went with the thread that never started: the receiver is told at once.
  }
  // `rx` is a structured binding, which a plain return would copy rather than move.
  return std::move(rx);
}

}  // namespace quorbelin::provider::mcp::http
