// An MCP server reached over streamable HTTP: every message is one POST to the server's URL, and a
// request's answer comes back as a JSON body or inside a stream of server-sent events, with the
// server's notifications on the way.
//
//   HttpServer server(url, headers, subscribers);
//   auto answer = server.send_request(1, request);   // read on a thread of its own
//   auto reply = answer.recv_for(90s);               // the answer object, or an error sentence
//
// Copies share the session id, the alive flag and the subscribers. Nothing is sent when the last
// copy goes: the session is simply forgotten.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/json.h"
#include "base/locked.h"
#include "base/result.h"
#include "provider/mcp/pool.h"
#include "system/http.h"
#include "system/sse.h"

namespace quorbelin::provider::mcp::http {

// What a request's receiver gets: the answer object, or an error sentence.
using Reply = Result<Json>;

struct Limits {
  std::chrono::milliseconds connect{30000};  // to make the connection
  std::chrono::milliseconds exchange{600000};  // for a whole exchange, the reply read to its end
};

class HttpServer {
 public:
  HttpServer(std::string url, std::map<std::string, std::string> headers,
             std::shared_ptr<pool::Subscribers> subscribers, Limits limits = {});

  // POSTs `message`; the reply's status and headers (its body unread), or "Could not reach <url>:
  // <reason>" when no reply came.
  Result<system::http::Response> post(const Json& message) const;
  // POSTs a request on a thread of its own, which sends the receiver the answer or an error
  // sentence.
  channel::Receiver<Reply> send_request(uint64_t id, const Json& message) const;
  // Cleared when a POST got no reply at all or the server ended the session.
  bool alive() const { return alive_->load(); }
  std::optional<std::string> session() const;

  // The exchange of one request, on the calling thread.
  Reply exchange(uint64_t id, const Json& message) const;

 private:
  system::http::Request build(const Json& message) const;
  void keep_session(const system::http::Response& head) const;

  std::shared_ptr<const std::string> url_;
  std::shared_ptr<const std::map<std::string, std::string>> headers_;
  std::shared_ptr<Locked<std::optional<std::string>>> session_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<pool::Subscribers> subscribers_;
  Limits limits_;
};

// Reads the events of one streamed reply, in pieces as they come: announces notifications and
// keeps the answer to `id` once its event is complete.
class EventReader {
 public:
  EventReader(uint64_t id, pool::Subscribers& subscribers) : id_(id), subscribers_(subscribers) {}
  // False once the answer is in (or a line was not UTF-8): the rest need not be read.
  bool feed(std::string_view bytes);
  void finish();
  // The answer, or the sentence for a stream that ended or broke without it.
  Reply result(const std::optional<std::string>& read_error) const;
  bool answered() const { return answer_.has_value(); }

 private:
  bool line(std::string_view text);
  uint64_t id_;
  pool::Subscribers& subscribers_;
  system::sse::Lines lines_;
  std::string event_;
  std::optional<Json> answer_;
  bool not_text_ = false;
};

}  // namespace quorbelin::provider::mcp::http
