/*
 * Answers HTTP requests on a loopback port from a script and records each one. The server reads
 * each connection through a Connection, which saves the bytes taken so that the handler can
 * recover the headers as sent. The handler records the request and settles its answer under one
 * mutex, then builds and sends the answer with the mutex free, so that a paused stream does not
 * hold up other requests. The public methods change the same state under that mutex. Shutdown sets
 * the stop flag and wakes the pauses before it stops the server and joins its thread.
 */
#include "fake/model_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quorbelin::fake_model {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One connection's socket as httplib reads and writes it, keeping every byte httplib takes of the
// current request: httplib hands a handler the headers sorted by name, while a test must see them
// in the order the client sent them, repeats and all.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, std::chrono::milliseconds read_limit, std::chrono::milliseconds write_limit)
      : fd_(fd), read_limit_(read_limit), write_limit_(write_limit) {}

  bool is_readable() const override { return pos_ < buffer_.size() || wait(POLLIN, read_limit_); }
  bool is_writable() const override { return wait(POLLOUT, write_limit_); }

  // Serves from the buffer and refills it only once it is used up, so a call may return less than
  // was asked for. Gives -1 on a timeout or socket error and 0 when the client has closed. Only
  // bytes handed on go into `taken_`: if one recv also brings the start of the next request, that
  // part stays buffered and counts towards the next one.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buffer_.size()) {
      if (!wait(POLLIN, read_limit_)) return -1;
      char chunk[16384];
      ssize_t got;
      do got = ::recv(fd_, chunk, sizeof chunk, 0);
      while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      buffer_.assign(chunk, static_cast<size_t>(got));
      pos_ = 0;
    }
    size_t n = std::min(size, buffer_.size() - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    taken_.append(ptr, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // May send fewer bytes than asked and returns the count sent. MSG_NOSIGNAL makes a write to a
  // closed connection return an error instead of raising SIGPIPE, which by default ends the
  // process.
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent;
    do sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

  // Waits up to `limit` for a next request; false when `stop` is set meanwhile or the client has
  // gone quiet.
  bool next_request(std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    taken_.clear();
    // Waits in steps of 10 ms so that `stop` is asked between them: a limit of 1 s makes at most
    // 100 polls, and a stop is noticed within about one step.
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += kStep) {
      if (stop()) return false;
      if (pos_ < buffer_.size() || wait(POLLIN, kStep)) return true;
    }
    return false;
  }

  // The header lines of the request being handled, as sent.
  Headers headers() const {
    Headers headers;
    // `taken_` can hold the body as well, so the walk has to stop at the empty line, or body text
    // with a colon would pass for a header.
    std::string_view rest(taken_);
    bool request_line = true;
    while (!rest.empty()) {
      size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) break;  // the end of the head
      // The exchange gives true just once, so only the request line is skipped. Its target may
      // contain a colon and would otherwise be read as a header.
      if (std::exchange(request_line, false)) continue;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      // Trims blanks at both ends. For " k1 " this leaves "k1 ", and the next line removes 3 - 2 =
      // 1 character. For a value of blanks only, `min` cuts the whole view, then npos + 1 wraps to
      // 0 and nothing is left to remove.
      value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
      value.remove_suffix(value.size() - (value.find_last_not_of(" \t") + 1));
      headers.emplace_back(line.substr(0, colon), value);
    }
    return headers;
  }

 private:
  static constexpr std::chrono::milliseconds kStep{10};

  // A hang-up or socket error counts as ready, so that the recv or send that follows meets it at
  // once instead of the caller waiting out the limit. After an interrupting signal the poll starts
  // again with the full limit.
  bool wait(short events, std::chrono::milliseconds limit) const {
    pollfd fd{fd_, events, 0};
    int ready;
    do ready = ::poll(&fd, 1, static_cast<int>(limit.count()));
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (fd.revents & (events | POLLHUP | POLLERR));
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0 || storage.ss_family != AF_INET) return;
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(in->sin_port);
  }

  int fd_;
  std::chrono::milliseconds read_limit_, write_limit_;
  std::string buffer_;
  size_t pos_ = 0;
  std::string taken_;
};

// The connection whose request this thread is handling.
thread_local const Connection* current = nullptr;

// httplib's server, reading every connection through a Connection.
class Server final : public httplib::Server {
 private:
  // Serves the requests of one connection in turn until the client goes quiet, the server stops, a
  // request fails or asks to close, or the keep-alive count runs out. `left == 1` tells httplib
  // that this request is the connection's last.
  bool process_and_close_socket(socket_t sock) override {
    Connection connection(sock, std::chrono::seconds(read_timeout_sec_), std::chrono::seconds(write_timeout_sec_));
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!connection.next_request(std::chrono::seconds(keep_alive_timeout_sec_),
                                   [this] { return svr_sock_ == INVALID_SOCKET; }))
        break;
      bool closed = false;
      // Set only while the request is processed: handle() runs inside process_request on this
      // thread, and a pointer left behind would dangle once the connection is gone.
      current = &connection;
      ok = process_request(connection, left == 1, closed, nullptr);
      current = nullptr;
      if (!ok || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

// The most bytes of a stream gathered into one write.
constexpr size_t kGather = 64 * 1024;

}  // namespace

struct Service::State {
  Server server;
  int port = 0;
  std::thread thread;

  // Guards the fields from `script` down. `changed` is notified when a request has been recorded
  // and when `stopping` is set.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Script script;
  std::optional<ModelList> model_list;
  std::map<std::string, ModelList> pages;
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
  if (current) request.headers = current->headers();
  else
    for (const auto& [name, value] : in.headers) request.headers.emplace_back(name, value);
  request.text = in.body;
  if (auto body = json::parse(in.body)) request.body = std::move(*body);
  // Only a POST is matched to an API, so a GET on an API's path uses up no scripted reply.
  if (in.method == "POST") request.api = api_at(in.path);

  std::optional<Reply> reply;
  std::optional<ModelList> list;
  int number;
  {
    std::lock_guard lock(mutex);
    if (in.method == "GET" && in.path.ends_with("/models")) list = model_list;
    if (auto page = pages.find(in.path); in.method == "GET" && page != pages.end()) list = page->second;
    if (request.api) {
      reply = script.take(request);
      if (!reply) {
        // Marked before the request is stored below, so that both the record and the observer show
        // it.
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

  auto set_body = [&](int status, const std::string& body) {
    out.status = status;
    out.set_content(body, json::parse(body) ? "application/json" : "text/plain");
  };
  if (list) {
    if (list->stall) {
      pause(std::chrono::hours(1));
      out.status = 503;
      return;
    }
    set_body(list->status, list->body);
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
  if (reply->retry_after) out.set_header("retry-after", reply->retry_after->value);
  if (reply->body) {
    set_body(reply->status, *reply->body);
    return;
  }
  // Raw lines go out as a stream whatever the status and whether or not the request asked for one,
  // so this case and the whole-body case below both pass them by.
  if (reply->status != 200 && reply->raw_lines.empty()) {
    out.status = reply->status;
    out.set_content(json::write(error_body(*request.api, reply->status, reply->error_message)), "application/json");
    return;
  }
  if (!request.streamed() && reply->raw_lines.empty()) {
    out.set_content(json::write(whole_body(*request.api, *reply, request.body, number)), "application/json");
    return;
  }
  out.status = reply->status;
  out.set_header("Cache-Control", "no-cache");
  // The provider runs after handle() has returned, so it owns its pieces and cut point. `this`
  // stays valid because the destructor stops and joins the server before the state goes.
  out.set_chunked_content_provider(
      "text/event-stream",
      [this, pieces = stream_pieces(*request.api, *reply, request.body, number), cut = reply->cut_after](
          size_t, httplib::DataSink& sink) {
        // Pieces without a pause between them go out together: a stream of many thousands of
        // pieces costs a few writes, while a paused piece still arrives on its own.
        std::string gathered;
        auto flush = [&] {
          bool ok = gathered.empty() || sink.write(gathered.data(), gathered.size());
          gathered.clear();
          return ok;
        };
        // With a cut at 3, pieces 0, 1 and 2 are sent and the stream breaks off at i = 3. A cut at
        // or past the number of pieces changes nothing.
        for (size_t i = 0; i < pieces.size(); ++i) {
          // Returning false closes the connection without the stream's last chunk.
          if (cut && i >= *cut) {
            flush();
            return false;
          }
          // What was gathered goes out before the pause, so the client has it while it waits. A
          // service stop during the pause ends the stream as a cut does.
          if (pieces[i].pause.count() > 0 && (!flush() || !pause(pieces[i].pause))) return false;
          gathered += pieces[i].bytes;
          if (gathered.size() >= kGather && !flush()) return false;
        }
        if (!flush()) return false;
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
  // Bound before the thread starts, so the port is known and a failure can still be thrown from
  // here.
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("the fake model service cannot listen on 127.0.0.1");
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // stop() ends only a server that already runs its accept loop.
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Service::~Service() {
  {
    // Set under the mutex so that a handler about to wait cannot miss it. The pauses must be woken
    // before the join, which waits for running handlers, and a scripted pause may last an hour.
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

void Service::page(std::string path, ModelList answer) {
  std::lock_guard lock(state_->mutex);
  state_->pages.insert_or_assign(std::move(path), std::move(answer));
}

void Service::on_request(std::function<void(const Request&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

std::vector<Request> Service::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Returns at once if `count` requests are already recorded. Requests are only ever appended, so
// position `count - 1` names the same one however many follow, and the caller gets a copy.
std::optional<Request> Service::wait_for(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  if (count == 0) return std::nullopt;
  if (!state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; })) return std::nullopt;
  return state_->requests[count - 1];
}

}  // namespace quorbelin::fake_model
