#include "fake/model_service.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorbelin::fake_model {

struct Service::State {
  httplib::Server server;
  int port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Script script;
  std::optional<ModelList> model_list;
  std::vector<Request> requests;
  std::function<void(const Request&)> observer;
  bool stopping = false;
  int serial = 0;

  // Waits `delay`; false when the service stops meanwhile.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, delay, [&] { return stopping; });
  }

  void handle(const httplib::Request& in, httplib::Response& out);
};

void Service::State::handle(const httplib::Request& in, httplib::Response& out) {
  Request request;
  request.method = in.method;
  request.target = in.target;
  for (const auto& [name, value] : in.headers) request.headers.emplace_back(name, value);
  if (auto body = json::parse(in.body)) request.body = std::move(*body);
  if (in.method == "POST") request.api = api_at(in.path);

  std::optional<Reply> reply;
  std::optional<ModelList> list;
  int number;
  {
    std::lock_guard lock(mutex);
    if (in.method == "GET" && in.path.ends_with("/models")) list = model_list;
    if (request.api) {
      reply = script.take(request);
      if (!reply) {
        request.unscripted = true;
        reply = Reply::say({"This reply was not scripted."});
      }
    }
    number = ++serial;
    requests.push_back(request);
    // Under the lock, so that observers see the requests in the recorded order.
    if (observer) observer(request);
  }
  changed.notify_all();

  if (list) {
    if (list->stall) {
      pause(std::chrono::hours(1));
      out.status = 503;
      return;
    }
    out.status = list->status;
    out.set_content(list->body, json::parse(list->body) ? "application/json" : "text/plain");
    return;
  }

  std::string request_id = "req_fake_" + std::to_string(number);
  out.set_header(request.api == Api::Messages ? "request-id" : "x-request-id", request_id);
  if (!request.api) {
    // Answered in the error shape of the API family the path belongs to.
    Api family = in.path.starts_with("/v1/messages") ? Api::Messages : Api::Chat;
    out.status = 404;
    out.set_content(json::write(error_body(family, 404, "Not found: " + in.method + " " + in.path)),
                    "application/json");
    return;
  }
  if (reply->status != 200) {
    out.status = reply->status;
    if (reply->retry_after) out.set_header("retry-after", std::to_string(*reply->retry_after));
    out.set_content(json::write(error_body(*request.api, reply->status, reply->error_message)), "application/json");
    return;
  }
  if (!request.streamed()) {
    out.set_content(json::write(whole_body(*request.api, *reply, request.body, number)), "application/json");
    return;
  }
  out.set_header("Cache-Control", "no-cache");
  out.set_chunked_content_provider(
      "text/event-stream",
      [this, events = stream_events(*request.api, *reply, request.body, number), reply = *reply](
          size_t, httplib::DataSink& sink) {
        for (size_t i = 0; i < events.size(); ++i) {
          // Returning false closes the connection without the stream's last chunk.
          if (reply.cut_after && i >= *reply.cut_after) return false;
          if (reply.event_delay.count() > 0 && !pause(reply.event_delay)) return false;
          std::string frame = events[i].frame();
          if (!sink.write(frame.data(), frame.size())) return false;
        }
        sink.done();
        return true;
      });
}

Service::Service(Script script) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.script = std::move(script);
  // A connection an agent program keeps open must not hold up the end of a test for long.
  s.server.set_keep_alive_timeout(1);
  auto handler = [&s](const httplib::Request& in, httplib::Response& out) { s.handle(in, out); };
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.server.Put(".*", handler);
  s.server.Patch(".*", handler);
  s.server.Delete(".*", handler);
  s.server.Options(".*", handler);
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("the fake model service cannot listen on 127.0.0.1");
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // stop() ends only a server that already runs its accept loop.
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Service::~Service() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server.stop();
  state_->thread.join();
}

int Service::port() const { return state_->port; }

std::string Service::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void Service::push(Api api, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script.queue(api).push_back(std::move(reply));
}

void Service::rule(Match match, Reply reply, bool once) {
  std::lock_guard lock(state_->mutex);
  state_->script.rules.push_back({std::move(match), std::move(reply), once});
}

ModelList ModelList::ids(std::initializer_list<std::string> ids) {
  Json data = Json::array();
  for (const auto& id : ids) data.push_back(Json{{"id", id}, {"object", "model"}});
  return {.status = 200, .body = json::write(Json{{"data", data}})};
}

void Service::models(ModelList list) {
  std::lock_guard lock(state_->mutex);
  state_->model_list = std::move(list);
}

void Service::on_request(std::function<void(const Request&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

std::vector<Request> Service::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::optional<Request> Service::wait_for(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  if (count == 0) return std::nullopt;
  if (!state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; })) return std::nullopt;
  return state_->requests[count - 1];
}

}  // namespace quorbelin::fake_model
