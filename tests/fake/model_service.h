// The fake model service: an HTTP server on 127.0.0.1 at a port the system chooses that answers
// Anthropic Messages, OpenAI Responses and Chat Completions requests from a script, streamed (SSE,
// when the request says "stream": true) or as one JSON body, or with scripted lines, stalls and raw
// bodies to the byte, and records every request in order with its headers as sent.
//
//   fake_model::Service service;
//   service.rule({.result_of = "toolu_1"}, fake_model::Reply::say({"Done."}));
//   service.push(fake_model::Api::Messages, fake_model::Reply::call({"toolu_1", "Bash", {{"command", "ls"}}}));
//   ... run an agent program with base URL service.url() ...
//   auto second = service.wait_for(2, 30s);   // the second request, or nullopt after 30 s
//   EXPECT_TRUE(second && second->tool_result("toolu_1"));
//
// Dropping the service stops it and joins its threads; a slow stream still being served ends early.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake/reply.h"

namespace quorbelin::fake_model {

// What GET <base URL>/models answers (any path ending in "/models"), once set: the status and body
// as they stand, or no answer at all until the service stops. Unset, such a request gets 404.
struct ModelList {
  int status = 200;
  std::string body;
  bool stall = false;
  // 200 with {"data": [{"id": ...}, ...]}.
  static ModelList ids(std::initializer_list<std::string> ids);
};

class Service {
 public:
  explicit Service(Script script = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  void push(Api api, Reply reply);
  void rule(Match match, Reply reply, bool once = false);
  void models(ModelList list);
  // What GET at exactly `path` answers (before the "/models" list), as a model list does.
  void page(std::string path, ModelList answer);

  // Called with every request as it is recorded, before it is answered (on a server thread).
  void on_request(std::function<void(const Request&)> observer);

  std::vector<Request> requests() const;
  // The `count`-th request (from 1), waiting up to `limit` for it to arrive.
  std::optional<Request> wait_for(size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorbelin::fake_model
