#include "provider/mcp/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/locked.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "logging/core/log.h"
#include "provider/mcp/config.h"
#include "provider/mcp/jsonrpc.h"
#include "provider/mcp/pool.h"
#include "provider/mcp/threads.h"
#include "provider/mcp/wire.h"
#include "secrets/ask.h"
#include "system/fs.h"
#include "system/os_error.h"
#include "system/process.h"

namespace quorbelin::provider::mcp::relay {

namespace {

namespace stdfs = std::filesystem;
using system::process::Fd;

constexpr std::string_view kTarget = "quorbelin_server::provider::mcp::relay";
constexpr std::string_view kStillStarting = "Quorbelin is still starting";
constexpr std::string_view kVersion = "26.11.10";
constexpr std::string_view kProtocol = "2025-06-18";
constexpr std::string_view kSecretDescription =
    "Ask the user to enter a secret, such as an API key, token or password, in a private card in the chat, "
    "and wait "
    "for the answer. You never see the value. Once saved, the result names an owner-only file holding it: "
    "read it "
    "inside the command that needs it, such as TOKEN=\"$(cat <file>)\" some-cli ..., and never print, echo "
    "or copy "
    "it. The file is deleted after 24 hours. When the user asks how to give you a secret, call this rather "
    "than "
    "explaining.";

// The relay's thread lives as long as the process and is never joined, so what it shares is never
// destroyed: a destructor run at exit would race with a connection still being served.
SetOnce<RelayEndpoint>& ENDPOINT = *new SetOnce<RelayEndpoint>;
SetOnce<stdfs::path>& STATE_DIR = *new SetOnce<stdfs::path>;  // where the relay file lies, beside which turn relay files go
std::atomic<bool> RELAY_READY{false};
std::mutex& ready_mutex = *new std::mutex;
std::condition_variable& ready_changed = *new std::condition_variable;

// The live turn tokens. Few at a time (one per running turn), so a lookup compares against each.
struct Live {
  std::string token;
  Binding binding;
};
Locked<std::vector<Live>>& live_tokens = *new Locked<std::vector<Live>>;  // never destroyed, as above

// 32 lower-case hexadecimal digits from a random version-4 UUID.
std::string fresh_token() {
  std::string id = uuid::v4();
  std::erase(id, '-');
  return id;
}

// Equal texts, in a time that depends only on their lengths.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

template <class F>
bool start_thread(F&& work) {
  return mcp::start_thread(kTarget, std::forward<F>(work));
}

constexpr std::string_view kFirstLineLate =
    "Quorbelin's relay closed the connection because its first line did not arrive in time";
constexpr std::string_view kLineTooLong = "Quorbelin's relay closed the connection because a line was too long";

// Says why the relay ends a connection, as a JSON-RPC error that the proxy helper passes on to its
// agent and that the hook helper takes as no permission, and ends it.
void refuse_connection(int fd, std::string_view why) {
  Json error{{"error", {{"code", -32600}, {"message", why}}}, {"id", nullptr}, {"jsonrpc", "2.0"}};
  system::fs::send_all(fd, json::write(error) + "\n");
  ::shutdown(fd, SHUT_RDWR);
}

// A message as one line, written once into its own text.
std::string line_of(const Json& message) {
  std::string line;
  json::write_to(line, message);
  line += '\n';
  return line;
}

// Each line goes out as it is written: a request or an answer must not wait for the
// acknowledgement of the one before it.
void send_at_once(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// ---- one proxy connection -------------------------------------------------------------------------

// How a client's request in progress is stopped, under the client's id as text: through the flag
// that its serving thread asks, or, for a request that went to its server with no thread waiting
// (`send_on`), by giving up its id upstream.
struct Stop {
  std::shared_ptr<std::atomic<bool>> flag;
  uint64_t upstream = 0;
};

struct ProxyConn {
  explicit ProxyConn(Fd s) : sock(std::move(s)) {}
  Fd sock;
  std::mutex writer;
  // Guarded by `writer`: the end of a line that a writer that may not wait could not send at once.
  // It goes out before anything else.
  std::string unsent;
  Locked<std::map<std::string, Stop>> stops;

  // Requests that went to a pooled server with no thread of the relay waiting for them, by their id
  // upstream. Whoever takes one out answers it: its server's answer, a stop, or its time limit.
  struct Sent {
    std::shared_ptr<pool::Conn> upstream;
    Json id;          // the client's
    std::string key;  // the client's id as text
    std::optional<std::string> progress_key;
    clock::Instant deadline;
  };
  Locked<std::map<uint64_t, Sent>> sent;

  // The thread that gives sent requests up at their time limit: started with the first, without a
  // time to wake at while none is left (idle), ended with the client. A request added while it
  // waits for an earlier deadline needs no wake-up, since every request has the same limit.
  std::mutex watch_mutex;
  std::condition_variable watch_changed;
  bool watching = false;
  bool watch_idle = false;
  bool watch_end = false;
  // The progress tokens this connection's requests carry upstream, each with the client's own.
  Locked<ProgressTokens> progress;
  // A copy of the forwarder's subscription, through which the reader tells it that the client has
  // gone (null) and a finished request that its progress token is done (the token's key, a text).
  Locked<std::optional<channel::Sender<Json>>> forwarder;

  // With `writer` held.
  bool flush_locked() {
    if (unsent.empty()) return true;
    std::string out = std::exchange(unsent, {});
    return system::fs::send_all(sock.get(), out);
  }
  bool send_locked(std::string_view line) { return flush_locked() && system::fs::send_all(sock.get(), line); }

  void write_line(const Json& message) {
    std::string line = line_of(message);
    std::lock_guard lock(writer);
    send_locked(line);
  }

  // What the thread reading the client's lines uses; one thread at a time holds the reading.
  struct Reading {
    wire::Lines lines;
    std::string server;
    std::optional<std::string> thread;
    size_t max_line = 0;
  };
  std::optional<Reading> reading;

  // The threads that serve this connection. Work goes to a thread left waiting by earlier work when
  // there is one, and to a new thread only when every thread is busy: a new thread per request
  // would cost each call a thread's start and its first scheduling, which is most of a quick
  // call's time. A few threads stay waiting; the rest end as their work does, and all end once
  // the client has gone and their work is done.
  static constexpr size_t kWaiting = 4;
  std::mutex work_mutex;
  std::condition_variable work_ready;
  std::deque<std::function<void()>> jobs;
  size_t waiting = 0;
  bool ended = false;

  // False when no thread could be started for the work; it is then not run.
  static bool run(const std::shared_ptr<ProxyConn>& self, std::function<void()> job) {
    {
      std::lock_guard lock(self->work_mutex);
      self->jobs.push_back(std::move(job));
      if (self->jobs.size() <= self->waiting) {
        self->work_ready.notify_one();
        return true;
      }
    }
    if (start_thread([self] { work(self); })) return true;
    std::lock_guard lock(self->work_mutex);
    self->jobs.pop_back();
    return false;
  }

  // Writes `line` without waiting, for the thread that reads a server's output, which a client that
  // reads nothing must not hold up: what the socket does not take at once, or a line that finds
  // another writer waiting for the client, goes out on another of the connection's threads.
  static void write_now(const std::shared_ptr<ProxyConn>& self, std::string line) {
    std::unique_lock lock(self->writer, std::try_to_lock);
    if (lock) {
      // Left over from before: a thread is on its way to send it, and this line goes after it.
      bool on_its_way = !self->unsent.empty();
      if (!on_its_way) {
        ssize_t n;
        do n = ::send(self->sock.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(line.size())) return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the client has gone
        line.erase(0, n < 0 ? 0 : static_cast<size_t>(n));
      }
      self->unsent += line;
      if (on_its_way) return;
      lock.unlock();
      if (!run(self, [self] {
            std::lock_guard held(self->writer);
            self->flush_locked();
          }))
        ::shutdown(self->sock.get(), SHUT_RDWR);  // a line cut short must not be taken for a whole one
      return;
    }
    if (!run(self, [self, line = std::move(line)] {
          std::lock_guard held(self->writer);
          self->send_locked(line);
        }))
      ::shutdown(self->sock.get(), SHUT_RDWR);
  }

  // Ends the waiting threads; a busy one ends when its request is answered.
  void end_work() {
    {
      std::lock_guard lock(work_mutex);
      ended = true;
    }
    work_ready.notify_all();
  }

  // Runs the connection's work on the calling thread until it is no longer needed.
  static void work(const std::shared_ptr<ProxyConn>& self) {
    std::unique_lock lock(self->work_mutex);
    for (;;) {
      while (!self->jobs.empty()) {
        auto job = std::move(self->jobs.front());
        self->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the work held goes before the thread waits again
        lock.lock();
      }
      if (self->ended || self->waiting >= kWaiting) return;
      ++self->waiting;
      self->work_ready.wait(lock, [&] { return !self->jobs.empty() || self->ended; });
      --self->waiting;
    }
  }
};

// The response of one request, its keys in ascending order. The result is moved in, not copied.
Json response(const Json& id, Result<Json>&& result) {
  Json out = Json::object();
  if (!result) out["error"] = Json{{"code", -32603}, {"message", result.error()}};
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  if (result) out["result"] = std::move(*result);
  return out;
}

std::string not_running(std::string_view server) {
  return fmt::format("Quorbelin is not running the MCP server {}", server);
}

// Whether the person shares `server` with the agent programs, as its file says now. Every request
// asks, so that a server the person stops sharing is refused from the next request on; the answer
// read last is kept with the file's identity and times, and read again only when one of them
// changed or the file changed too recently for its times to tell a later change apart.
bool shared_now(std::string_view server) {
  struct Seen {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool shared = false;
  };
  static Locked<std::map<std::string, Seen>>& seen = *new Locked<std::map<std::string, Seen>>;  // never destroyed, as above
  auto readable = [&] {
    auto found = config::read_server(server);
    return found && found->share && !found->disabled && found->command;
  };
  if (!utf8::is_valid(server) || !config::valid_name(server) || server == config::kOwnServer) return false;
  std::string path = config::file(server).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    seen.with([&](auto& map) { map.erase(path); });
    return readable();
  }
  auto same_time = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  // A change within the file system's timestamp step of the one before may leave its time as it
  // was: a file written in the last two seconds is always read.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  bool settled = now.tv_sec - st.st_mtim.tv_sec > 2;
  if (settled) {
    std::optional<bool> known = seen.with([&](auto& map) -> std::optional<bool> {
      auto it = map.find(path);
      if (it == map.end()) return std::nullopt;
      const Seen& s = it->second;
      if (s.dev != st.st_dev || s.ino != st.st_ino || s.size != st.st_size || !same_time(s.mtime, st.st_mtim) ||
          !same_time(s.ctime, st.st_ctim))
        return std::nullopt;
      return s.shared;
    });
    if (known) return *known;
  }
  bool shared = readable();
  if (settled)
    seen.with([&](auto& map) {
      map.insert_or_assign(path, Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, shared});
    });
  return shared;
}

// The pool's entry of `server` when the person shares that server with the agent programs: the
// relay token reaches no other server, so a process that learnt it cannot use the rest.
std::shared_ptr<pool::Entry> shared_entry(std::string_view server) {
  if (!shared_now(server)) return nullptr;
  auto map = pool::pool();
  auto it = map->find(std::string(server));
  return it == map->end() ? nullptr : it->second;
}

Result<Json> pooled_request(std::string_view server, std::string_view method, const Json& params,
                            const std::function<bool()>& stopped) {
  auto entry = shared_entry(server);
  if (!entry) return fail(not_running(server));
  auto conn = TRY(entry->connect());
  // The agent program's own handshake is answered from the pool's: the server has been
  // initialised once, by the pool, and is not asked again.
  if (method == "ping") return Json::object();
  if (method == "initialize") return conn->info();
  return conn->request(method, params, pool::kCallLimit, stopped);
}

// Passes the server's notifications on to one client. Progress goes only to the connection whose
// request carries its token, with the token that client chose; everything else to every client.
void forward(std::shared_ptr<ProxyConn> conn, channel::Receiver<Json> notes) {
  for (;;) {
    auto note = notes.recv();
    if (!note || note->is_null()) return;  // the entry has gone, or the client has
    if (note->is_string()) {
      // A request has ended. Its token goes only now, after every notification the server sent
      // before its answer, which came through this channel first.
      conn->progress.with([&](ProgressTokens& tokens) { tokens.erase(note->get<std::string>()); });
      continue;
    }
    auto out = conn->progress.with([&](const ProgressTokens& tokens) { return for_client(tokens, std::move(*note)); });
    if (!out) continue;
    std::string line = line_of(*out);
    std::lock_guard lock(conn->writer);
    if (!conn->send_locked(line)) return;
  }
}

// A request has ended: its progress token goes once the notifications before its answer are out.
void request_done(ProxyConn& conn, const std::optional<std::string>& progress_key) {
  if (!progress_key) return;
  bool queued =
      conn.forwarder.with([&](auto& forwarder) { return forwarder && forwarder->send(Json(*progress_key)); });
  if (!queued) conn.progress.with([&](auto& tokens) { tokens.erase(*progress_key); });
}

// Answers a request sent with `send_on`, once whoever comes first: with `result`, after telling
// its server that it is given up when `cancel` gives the reason.
void settle(const std::shared_ptr<ProxyConn>& conn, uint64_t upstream_id, Result<Json> result,
            std::optional<std::string_view> cancel = std::nullopt) {
  auto taken = conn->sent.with([&](auto& sent) -> std::optional<ProxyConn::Sent> {
    auto it = sent.find(upstream_id);
    if (it == sent.end()) return std::nullopt;
    ProxyConn::Sent found = std::move(it->second);
    sent.erase(it);
    return found;
  });
  if (!taken) return;
  if (cancel) taken->upstream->cancel(upstream_id, *cancel);
  {
    auto locked_stops = conn->stops.lock();
    auto it = locked_stops->find(taken->key);
    if (it != locked_stops->end() && !it->second.flag && it->second.upstream == upstream_id)
      locked_stops->erase(it);
  }
  request_done(*conn, taken->progress_key);
  ProxyConn::write_now(conn, line_of(response(taken->id, std::move(result))));
}

// Gives sent requests up at their time limit, as a request waited for on a thread is.
void watch_limits(const std::shared_ptr<ProxyConn>& conn) {
  std::unique_lock lock(conn->watch_mutex);
  while (!conn->watch_end) {
    auto earliest = conn->sent.with([](const auto& sent) {
      std::optional<clock::Instant> first;
      for (const auto& [id, request] : sent)
        if (!first || request.deadline < *first) first = request.deadline;
      return first;
    });
    if (!earliest) {
      conn->watch_idle = true;
      clock::wait(conn->watch_changed, lock, [&] { return conn->watch_end || !conn->watch_idle; });
      continue;
    }
    if (clock::wait_until(conn->watch_changed, lock, *earliest, [&] { return conn->watch_end; })) break;
    clock::Instant now = clock::now();
    auto due = conn->sent.with([&](const auto& sent) {
      std::vector<uint64_t> ids;
      for (const auto& [id, request] : sent)
        if (request.deadline <= now) ids.push_back(id);
      return ids;
    });
    lock.unlock();
    for (uint64_t id : due)
      settle(conn, id, fail(fmt::format("The MCP server did not answer in {} s", pool::kCallLimit.count())),
             "Timed out");
    lock.lock();
  }
}

void watch(const std::shared_ptr<ProxyConn>& conn) {
  bool start = false, wake = false;
  {
    std::lock_guard lock(conn->watch_mutex);
    if (conn->watch_end) return;
    if (!conn->watching)
      conn->watching = start = true;
    else if (conn->watch_idle)
      conn->watch_idle = false, wake = true;
  }
  if (wake) conn->watch_changed.notify_one();
  if (start && !ProxyConn::run(conn, [conn] { watch_limits(conn); })) {
    std::lock_guard lock(conn->watch_mutex);
    conn->watching = false;
  }
}

// Sends a request for a shared server whose connection is live straight from the thread reading
// the client, and has its answer written by the thread reading the server's output: a quick call
// then wakes no thread of the relay but those two, which it must wake anyway. False when the
// request needs a thread of its own to wait on: the pool answers it itself, the server must be
// connected first, or it is not spoken to over stdio; `params` is then left as it was, and moved
// into the request otherwise.
bool send_on(const std::shared_ptr<ProxyConn>& conn, const std::string& server, const std::string& method,
             const Json& id, Json& params, const std::string& key,
             const std::optional<std::string>& progress_key) {
  if (method == "ping" || method == "initialize") return false;
  auto entry = shared_entry(server);
  if (!entry) return false;
  auto upstream = entry->live_now();
  if (!upstream) return false;
  uint64_t upstream_id = upstream->next_id();
  // Known before it is written, since its answer may come before the write returns.
  conn->sent.with([&](auto& sent) {
    sent.insert_or_assign(upstream_id,
                          ProxyConn::Sent{upstream, id, key, progress_key, clock::now() + pool::kCallLimit});
  });
  conn->stops.with([&](auto& stops) { stops.insert_or_assign(key, Stop{nullptr, upstream_id}); });
  auto written = upstream->send_then(
      upstream_id, method, std::move(params),
      [conn, upstream_id](Result<Json> result) { settle(conn, upstream_id, std::move(result)); });
  if (!written) {
    conn->sent.with([&](auto& sent) { sent.erase(upstream_id); });
    conn->stops.with([&](auto& stops) {
      if (auto it = stops.find(key); it != stops.end() && it->second.upstream == upstream_id) stops.erase(it);
    });
    return false;
  }
  if (!*written) {
    settle(conn, upstream_id, fail(written->error()));
    return true;
  }
  watch(conn);
  return true;
}

void serve_request(std::shared_ptr<ProxyConn> conn, std::string server, std::optional<std::string> thread,
                   std::string method, Json id, Json params, std::string key,
                   std::shared_ptr<std::atomic<bool>> flag, std::optional<std::string> progress_key) {
  auto stopped = [flag] { return flag->load(); };
  Result<Json> result = thread ? own_request(*thread, method, params, stopped)
                               : pooled_request(server, method, params, stopped);
  {
    // Only this request's own flag: a later request with the same id has replaced it and must
    // stay cancellable.
    auto locked_stops = conn->stops.lock();
    auto it = locked_stops->find(key);
    if (it != locked_stops->end() && it->second.flag == flag) locked_stops->erase(it);
  }
  request_done(*conn, progress_key);
  conn->write_line(response(id, std::move(result)));
}

// The end of a client: whatever still runs for it is told to stop, and the forwarder ends, so that
// the socket closes once the running answers are written and the proxy process exits.
void client_gone(const std::shared_ptr<ProxyConn>& conn) {
  conn->stops.with([](auto& stops) {
    for (auto& [key, stop] : stops)
      if (stop.flag) stop.flag->store(true);
  });
  auto sent = conn->sent.with([](const auto& sent) {
    std::vector<uint64_t> ids;
    for (const auto& [id, request] : sent) ids.push_back(id);
    return ids;
  });
  for (uint64_t id : sent) settle(conn, id, fail("The turn was stopped"), "The turn was stopped");
  {
    std::lock_guard lock(conn->watch_mutex);
    conn->watch_end = true;
  }
  conn->watch_changed.notify_all();
  conn->forwarder.with([](auto& forwarder) {
    if (forwarder) forwarder->send(Json());
    forwarder.reset();
  });
  conn->end_work();
}

// Reads the client's lines. A request to a live stdio server goes straight on (`send_on`) and the
// reading goes on; for any other, the reading is handed on to another of the connection's threads
// and the request is served on this one: it starts at once, and the hand-over's wake-up happens
// while it runs rather than before it.
void read_requests(const std::shared_ptr<ProxyConn>& conn) {
  ProxyConn::Reading& r = *conn->reading;
  const std::optional<std::string>& thread = r.thread;
  for (;;) {
    auto line = r.lines.next(r.max_line);
    if (!line) {
      if (r.lines.stopped() == wire::Lines::Stop::TooLong) {
        std::lock_guard lock(conn->writer);
        conn->flush_locked();
        refuse_connection(conn->sock.get(), kLineTooLong);
      }
      client_gone(conn);
      return;
    }
    auto message = json::parse(*line);
    if (!message) continue;
    jsonrpc::Message rpc = jsonrpc::read(*message);
    if (!rpc.id) {
      if (rpc.kind == jsonrpc::Kind::Notification && rpc.method_name() == "notifications/cancelled") {
        Json request_id = Json();
        if (auto p = message->find("params"); p != message->end() && p->is_object())
          if (auto r = p->find("requestId"); r != p->end()) request_id = *r;
        uint64_t upstream = 0;
        {
          auto locked_stops = conn->stops.lock();
          if (auto it = locked_stops->find(json::write(request_id)); it != locked_stops->end()) {
            if (it->second.flag)
              it->second.flag->store(true);
            else
              upstream = it->second.upstream;
          }
        }
        if (upstream) settle(conn, upstream, fail("The turn was stopped"), "The turn was stopped");
      }
      continue;
    }
    Json id = *rpc.id;
    std::string method(rpc.method_name());
    // Taken out of the message rather than copied: the request is sent on with it.
    Json params;
    if (auto p = message->find("params"); p != message->end()) params = std::move(*p);
    std::optional<std::string> progress_key;
    if (!thread) progress_key = conn->progress.with([&](ProgressTokens& tokens) { return own_progress_token(tokens, params); });
    std::string key = json::write(id);
    if (!thread && send_on(conn, r.server, method, id, params, key, progress_key)) continue;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    conn->stops.with([&](auto& stops) { stops.insert_or_assign(key, Stop{flag}); });
    // Copied while this thread still holds the reading.
    std::string server = r.server;
    std::optional<std::string> own_thread = thread;
    bool reading_on = ProxyConn::run(conn, [conn] { read_requests(conn); });
    serve_request(conn, std::move(server), std::move(own_thread), std::move(method), std::move(id), std::move(params), std::move(key),
                  std::move(flag), std::move(progress_key));
    // No thread could take the reading over: the client cannot be heard any more.
    if (!reading_on) client_gone(conn);
    return;
  }
}

void serve_proxy(Fd sock, wire::Lines lines, const Json& handshake, std::optional<std::string> thread,
                 size_t max_line) {
  std::string server = handshake.contains("server") && handshake["server"].is_string()
                           ? handshake["server"].get<std::string>()
                           : std::string();
  auto conn = std::make_shared<ProxyConn>(std::move(sock));
  if (!thread) {
    if (auto entry = shared_entry(server)) {
      auto [tx, rx] = channel::unbounded<Json>();
      conn->forwarder.with([&](auto& forwarder) { forwarder = tx; });
      entry->subscribers->with([&](auto& list) { list.push_back(std::move(tx)); });
      if (!start_thread([conn, rx = std::make_shared<channel::Receiver<Json>>(std::move(rx))]() mutable {
            forward(std::move(conn), std::move(*rx));
          }))
        conn->forwarder.with([](auto& forwarder) { forwarder.reset(); });
    }
  }
  conn->reading.emplace(ProxyConn::Reading{std::move(lines), std::move(server), std::move(thread), max_line});
  read_requests(conn);
  // This thread stays as one of the connection's threads.
  ProxyConn::work(conn);
}

// Counts the connections that have not shown a valid token yet.
struct Unchecked {
  std::atomic<size_t> count{0};
};

void serve_connection(Fd sock, Limits limits, std::shared_ptr<Unchecked> unchecked) {
  const RelayEndpoint& endpoint = *ENDPOINT.get();
  wire::Lines lines(sock.get());
  std::optional<Json> handshake;
  {
    // The place among unchecked connections ends with the token check, whatever its outcome.
    struct Release {
      Unchecked& u;
      ~Release() { u.count.fetch_sub(1); }
    } release{*unchecked};
    // One deadline for the whole line: a sender trickling a byte at a time must not keep its place.
    lines.set_deadline(std::chrono::steady_clock::now() + limits.first_line_time);
    auto first = lines.next(limits.first_line);
    if (!first) {
      if (lines.stopped() == wire::Lines::Stop::TimedOut)
        refuse_connection(sock.get(), kFirstLineLate);
      else if (lines.stopped() == wire::Lines::Stop::TooLong)
        refuse_connection(sock.get(), kLineTooLong);
      return;
    }
    auto parsed = json::parse(*first);
    if (!parsed || !parsed->is_object()) return;
    handshake = std::move(*parsed);
    lines.set_deadline(std::nullopt);
  }
  auto token = handshake->find("token");
  if (token == handshake->end() || !token->is_string()) return;
  const std::string& text = token->get_ref<const std::string&>();
  std::optional<Binding> binding = find_turn_token(text);
  bool global = same_token(text, endpoint.token);
  if (!binding && !global) return;

  auto hook = handshake->find("hook");
  if (hook != handshake->end() && !hook->is_null()) {
    // A permission request speaks for the turn whose token it carries, and only for that.
    if (!binding) return;
    Json request = *hook;
    if (request.is_object()) {
      request["root"] = binding->root;
      request["thread"] = binding->thread_id;
    }
    Json answer;
    if (const HookHandler* handler = hook_handler())
      answer = (*handler)(request);
    else
      answer = Json{{"deny", kStillStarting}};
    system::fs::send_all(sock.get(), json::write(answer) + "\n");
    return;
  }
  // The own server acts for a chat thread: that thread comes from a turn token. The relay's own
  // token reaches only the pooled servers.
  std::optional<std::string> thread;
  if (handshake->contains("thread") && (*handshake)["thread"].is_string()) {
    if (!binding) return;
    thread = binding->thread_id;
  }
  serve_proxy(std::move(sock), std::move(lines), *handshake, std::move(thread), limits.line);
}

}  // namespace

void start_relay(const stdfs::path& state_dir, Limits limits);

// ---- endpoint -------------------------------------------------------------------------------------

std::string endpoint_text(std::string_view token, uint16_t port) {
  return json::write(Json{{"port", port}, {"token", token}});
}

std::optional<RelayEndpoint> relay_endpoint() {
  if (const RelayEndpoint* e = ENDPOINT.get()) return *e;
  return std::nullopt;
}

bool relay_ready() {
  return RELAY_READY.load(std::memory_order_acquire);
}

bool wait_ready(std::chrono::milliseconds limit) {
  std::unique_lock lock(ready_mutex);
  return ready_changed.wait_for(lock, limit, [] { return relay_ready(); });
}

// ---- turn tokens ----------------------------------------------------------------------------------

TurnToken::TurnToken(std::string token, std::string thread_id, std::string root)
    : token_(std::move(token)), thread_id_(std::move(thread_id)), root_(std::move(root)) {}

TurnToken::~TurnToken() {
  live_tokens.with(
      [&](auto& live) { std::erase_if(live, [&](const Live& l) { return l.token == token_; }); });
  if (file_) {
    std::error_code ignored;
    stdfs::remove(*file_, ignored);
  }
}

std::optional<stdfs::path> TurnToken::relay_file() {
  if (file_) return file_;
  auto endpoint = relay_endpoint();
  const stdfs::path* state = STATE_DIR.get();
  if (!endpoint || !state) return std::nullopt;
  // Named by a fresh id, not by the token, so the name gives nothing away.
  stdfs::path path = *state / "mcp-relay-turns" / (uuid::v4() + ".json");
  if (!system::fs::write_private(path, endpoint_text(token_, endpoint->port))) return std::nullopt;
  file_ = path;
  return file_;
}

std::shared_ptr<TurnToken> issue_turn_token(std::string thread_id, std::string root) {
  if (!relay_endpoint()) return nullptr;
  auto token = std::make_shared<TurnToken>(fresh_token(), thread_id, root);
  live_tokens.with([&](auto& live) {
    live.push_back(Live{token->token(), Binding{std::move(thread_id), std::move(root)}});
  });
  return token;
}

std::optional<Binding> find_turn_token(std::string_view token) {
  std::optional<Binding> found;
  live_tokens.with([&](auto& live) {
    for (const Live& l : live)
      if (same_token(l.token, token)) found = l.binding;
  });
  return found;
}

// ---- the server -----------------------------------------------------------------------------------

Status serve_relay(const stdfs::path& state_dir, Limits limits) {
  if (ENDPOINT.is_set()) return fail("The relay is already running");
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(system::last_os_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0)
    return fail(system::last_os_error());
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(system::last_os_error());
  ENDPOINT.set(RelayEndpoint{ntohs(addr.sin_port), fresh_token()});
  const RelayEndpoint& endpoint = *ENDPOINT.get();
  STATE_DIR.set(state_dir);
  TRY(system::fs::write_private(state_dir / "mcp-relay.json", endpoint_text(endpoint.token, endpoint.port)));
  {
    std::lock_guard lock(ready_mutex);
    RELAY_READY.store(true, std::memory_order_release);
  }
  ready_changed.notify_all();

  auto unchecked = std::make_shared<Unchecked>();
  for (;;) {
    Fd sock(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!sock) continue;
    send_at_once(sock.get());
    if (unchecked->count.fetch_add(1) >= limits.unchecked) {
      unchecked->count.fetch_sub(1);
      continue;  // dropped: too many connections are still silent
    }
    auto work = [s = std::make_shared<Fd>(std::move(sock)), limits, unchecked]() mutable {
      serve_connection(std::move(*s), limits, unchecked);
    };
    if (!start_thread(work)) {
      unchecked->count.fetch_sub(1);
      return fail("failed to spawn thread");
    }
  }
}

void start(const stdfs::path& state_dir, Limits limits) {
  // One relay per process, however often the engine opens.
  static std::once_flag once;
  std::call_once(once, [&] { start_relay(state_dir, limits); });
}

void start_relay(const stdfs::path& state_dir, Limits limits) {
  start_thread([state_dir, limits] {
    auto served = serve_relay(state_dir, limits);
    if (!served) log_warning(kTarget, "MCP relay for the CLIs did not start: {}", served.error());
  });
}

// ---- the own MCP server ---------------------------------------------------------------------------

Result<Json> own_request(std::string_view thread_id, std::string_view method, const Json& params,
                         const std::function<bool()>& stopped) {
  if (method == "ping") return Json::object();
  if (method == "initialize") {
    Json version = kProtocol;
    if (params.is_object())
      if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) version = *v;
    return Json{{"capabilities", {{"tools", Json::object()}}},
                {"protocolVersion", version},
                {"serverInfo", {{"name", "quorbelin"}, {"version", kVersion}}}};
  }
  if (method == "tools/list") {
    return Json{{"tools", Json::array({Json{{"description", kSecretDescription},
                                            {"inputSchema", secrets::input_schema()},
                                            {"name", "request_secret"}}})}};
  }
  if (method == "tools/call") {
    std::string name;
    Json arguments;
    if (params.is_object()) {
      if (auto n = params.find("name"); n != params.end() && n->is_string()) name = *n;
      if (auto a = params.find("arguments"); a != params.end()) arguments = *a;
    }
    Result<std::string> outcome = fail(std::string(kStillStarting));
    if (const ToolHandler* handler = tool_handler())
      outcome = (*handler)(thread_id, name, arguments, stopped);
    const std::string& text = outcome ? *outcome : outcome.error();
    return Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})}, {"isError", !outcome}};
  }
  return fail(fmt::format("Quorbelin's own server does not answer {}", method));
}

// ---- forwarding to pooled servers ------------------------------------------------------------------

std::optional<std::string> own_progress_token(ProgressTokens& tokens, Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto token = meta->find("progressToken");
  if (token == meta->end() || token->is_null()) return std::nullopt;
  Json fresh = "quorbelin-" + fresh_token();
  std::string key = json::write(fresh);
  tokens.insert_or_assign(key, *token);
  *token = std::move(fresh);
  return key;
}

std::optional<Json> for_client(const ProgressTokens& tokens, Json note) {
  if (jsonrpc::read(note).method_name() != "notifications/progress") return note;
  auto params = note.find("params");
  Json token = params != note.end() && params->is_object() && params->contains("progressToken")
                   ? (*params)["progressToken"]
                   : Json();
  auto it = tokens.find(json::write(token));
  if (it == tokens.end()) return std::nullopt;
  (*params)["progressToken"] = it->second;
  return note;
}

// ---- the proxy helper -----------------------------------------------------------------------------

int run_proxy(const std::vector<std::string>& args) {
  if (args.size() != 2 && args.size() != 3) {
    std::fputs("Usage: --mcp-proxy <relay file> <server> [thread]\n", stderr);
    return 2;
  }
  auto text = wire::read_file(args[0]);
  Result<Json> endpoint = text ? json::parse(*text) : Result<Json>(fail(""));
  if (!endpoint) {
    std::fputs("Quorbelin is not running\n", stderr);
    return 1;
  }
  auto port = wire::port_of(*endpoint);
  if (!port) {
    std::fputs("Quorbelin's relay file names no port\n", stderr);
    return 1;
  }
  auto connected = wire::connect_loopback(*port);
  if (!connected) {
    std::fprintf(stderr, "Could not reach Quorbelin: %s\n", connected.error().c_str());
    return 1;
  }
  Fd sock = std::move(*connected);
  send_at_once(sock.get());
  Json token = endpoint->is_object() && endpoint->contains("token") ? (*endpoint)["token"] : Json();
  Json handshake{
      {"server", args[1]}, {"thread", args.size() == 3 ? Json(args[2]) : Json()}, {"token", token}};
  if (!system::fs::send_all(sock.get(), json::write(handshake) + "\n")) return 1;
  int second = ::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0);
  if (second < 0) return 1;
  try {
    std::thread([second] {
      // Each line goes out as it comes, in one write of its own: through stdio it would be copied
      // into a buffer only to be flushed at once.
      wire::Lines lines(second);
      while (auto line = lines.next(SIZE_MAX)) {
        line->push_back('\n');
        if (!system::fs::write_all(STDOUT_FILENO, *line)) break;
      }
      // The relay has closed: the process ends here, without running static destructors under the
      // main thread's feet.
      std::_Exit(0);
    }).detach();
  } catch (const std::system_error&) {
    return 1;
  }
  wire::Lines input(STDIN_FILENO);
  while (auto line = input.next(SIZE_MAX)) {
    line->push_back('\n');
    if (!system::fs::send_all(sock.get(), *line)) return 1;
  }
  ::shutdown(sock.get(), SHUT_WR);
  for (;;) ::pause();
}

}  // namespace quorbelin::provider::mcp::relay
