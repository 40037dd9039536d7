/*
 * Runs requests against real loopback sockets and checks the replies, the error texts and the
 * moment a transfer ends. Ordinary replies come from Loopback; Raw writes bytes by hand for peers
 * that stall or stay silent. Promises tie together the steps that must follow one another on
 * different threads, and a manual clock stands in for waiting out the head limit. The long
 * real-time bounds, 10 s to 60 s, keep a fault from hanging the run and are not what is being
 * tested. Handlers use the test's variables from the server's thread, so a flag such as `closed`
 * is read only after that thread has been joined.
 */
#include "system/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <thread>

#include "base/clock.h"

namespace quorbelin::system::http {
namespace {

using namespace std::chrono_literals;

// A loopback server on a port the system picks, answering from the handlers a test gives it.
struct Loopback {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Binding here makes the port known before the server runs, so a test can add its handlers first
  // and call `start` last.
  Loopback() { port = server.bind_to_any_port("127.0.0.1"); }
  void start() {
    // The thread holds this object's address, so it must not be moved once started. The wait below
    // lets a request or a `stop` that follows at once find the server running.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Loopback() {
    // `stop` ends the listening loop, without which the join would not return. A server that was
    // never started has no thread to join.
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

sockaddr_in loopback(int port) {
  // Zeroed, then filled in network byte order. Port 0 asks the system to pick one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A new socket bound to a loopback port the system picks; the port is written to `port`.
int bound_socket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Port 0 was asked for, so the real number can be read back only after the bind. The caller owns
  // the socket that is returned.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port nothing listens on: bound for a moment to learn it, then closed.
int unused_port() {
  int port = 0;
  ::close(bound_socket(port));
  return port;
}

// A loopback listener that speaks raw bytes, for peers that go silent where a real server would
// not: `serve` gets each accepted connection on the listener's thread, one after another.
struct Raw {
  int listener = -1;
  int port = 0;
  std::thread thread;
  // Without `serve` no thread accepts anything, so connections stay in the listener's queue, whose
  // length `backlog` sets.
  explicit Raw(std::function<void(int)> serve, int backlog = 8) {
    listener = bound_socket(port);
    EXPECT_EQ(::listen(listener, backlog), 0);
    if (serve)
      thread = std::thread([this, serve] {
        for (;;) {
          int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) return;  // the listener was shut down
          // The connection is closed as soon as `serve` returns, so a peer that should look silent
          // must stay inside it. `close` also waits for that return.
          serve(fd);
          ::close(fd);
        }
      });
  }
  ~Raw() {
    // The shutdown wakes the blocked accept and the thread is joined before the descriptor is
    // closed. Closed earlier, its number could be given to another socket while the thread still
    // uses it.
    close();
    ::close(listener);
  }
  // Takes no more connections and waits for the one being served.
  void close() {
    ::shutdown(listener, SHUT_RDWR);
    // Joinable only once, so the destructor may follow an explicit `close`.
    if (thread.joinable()) thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/stream"; }
};

// Reads and drops what the peer sends until it closes the connection; false when it is still open
// after `limit`.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  // Real time on purpose: the engine's clock may be under a test's control and stand still.
  auto until = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    // Worked out anew each round, so data that trickles in does not extend the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Zero is an orderly close and a negative result a reset; both count as closed.
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

// MSG_NOSIGNAL matters when the client has already hung up: the write would otherwise raise
// SIGPIPE and end the test process.
void write_text(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Http, EveryStatusComesBackWithItsHeadersAndTheRequestAsSent) {
  Loopback service;
  // Written on the server's thread and read once the reply is in, by which time the handler has
  // set it.
  std::string seen;
  service.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.get_header_value("Authorization") + "|" + req.body;
    res.status = 418;
    res.set_header("Retry-After", "7");
    res.set_content("short and stout", "text/plain");
  });
  service.start();
  auto reply = send({.method = "POST",
                     .url = service.url("/echo"),
                     .headers = {{"Authorization", "Bearer k"}},
                     .body = "{}",
                     .limit = 60s});
  ASSERT_TRUE(reply) << reply.error();
  // A status of 418 is still a reply and not an error.
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->body, "short and stout");
  // The server sent `Retry-After`, so this also covers the lookup without regard to case.
  EXPECT_EQ(reply->header("retry-after"), "7");
  EXPECT_EQ(seen, "Bearer k|{}");
}

TEST(Http, RedirectsAreNotFollowedUnlessAsked) {
  Loopback service;
  service.server.Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to"); });
  service.server.Get("/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("there", "text/plain"); });
  service.start();
  auto stay = send({.url = service.url("/from"), .limit = 60s});
  ASSERT_TRUE(stay) << stay.error();
  // The redirect itself is the reply here; below, with following turned on, only the status of the
  // last reply shows.
  EXPECT_EQ(stay->status, 302);
  auto go = send({.url = service.url("/from"), .limit = 60s, .follow_redirects = true});
  ASSERT_TRUE(go) << go.error();
  EXPECT_EQ(go->status, 200);
  EXPECT_EQ(go->body, "there");
}

TEST(Http, TheBodyCallbackMayStopTheTransfer) {
  Loopback service;
  service.server.Get("/long", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // Ends the stream past 1 MiB, so that a client which fails to stop does not read for ever.
      if (offset > (1 << 20)) return false;  // never reached when the client stops early
      std::string piece(4096, 'x');
      return sink.write(piece.data(), piece.size());
    });
  });
  service.start();
  size_t got = 0;
  auto reply = send({.url = service.url("/long"), .limit = 60s, .on_body = [&](std::string_view piece) {
                       got += piece.size();
                       // Turns false with the piece that brings the sum to 8192 or more. That
                       // piece is counted whole, so the checks below give a range and not an exact
                       // size.
                       return got < 8192;
                     }});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_GE(got, 8192u);
  EXPECT_LT(got, 1u << 20);
}

TEST(Http, FailuresAreDescribedWithoutAReply) {
  Loopback stalled;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler holds its own share of the promise's state: a request may still be answered after
  // the test's variables have gone.
  stalled.server.Get("/slow", [released](const httplib::Request&, httplib::Response& res) {
    released.wait();
    res.set_content("late", "text/plain");
  });
  stalled.start();
  // The handler is still waiting for `release`, so the 300 ms limit is sure to pass first.
  auto late = send({.url = stalled.url("/slow"), .limit = 300ms});
  // Set before the assertions, since one that fails leaves the test at once and the handler should
  // be free to finish.
  release.set_value();
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();

  int closed_port = unused_port();
  auto refused = send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/", .limit = 60s});
  ASSERT_FALSE(refused);
  // The text comes from libcurl's error buffer; its general wording would not name the address.
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();

  struct Case {
    Headers headers;
    const char* error;
  };
  const Case bad[] = {{{{"X Y", "v"}}, "invalid HTTP header name `X Y`"},
                      {{{"", "v"}}, "invalid HTTP header name ``"},
                      {{{"X", "a\r\nInjected: 1"}}, "invalid HTTP header value for X"}};
  // These fail in `check`, so the server gets no request and no limit is needed.
  for (const auto& c : bad) EXPECT_EQ(send({.url = stalled.url("/slow"), .headers = c.headers}).error(), c.error);
  EXPECT_FALSE(send({.url = "file:///etc/hostname", .limit = 60s}));
}

TEST(Http, ALateHeadEndsTheRequestButASlowBodyDoesNot) {
  // From here the engine's clock moves only through `advance`, and with it the start time that
  // `send` notes.
  clock::testing::Manual time;
  std::atomic<bool> closed{false};
  std::promise<void> asked;
  Raw silent([&](int fd) {  // takes the request, never answers
    // A promise can be set once, so this peer expects a single connection.
    asked.set_value();
    closed = closed_by_peer(fd, 30s);
  });
  auto start = std::chrono::steady_clock::now();
  // `send` blocks, so it runs on a thread of its own while this one moves the clock.
  auto pending = std::async(std::launch::async, [&] { return send({.url = silent.url(), .head_limit = 300ms}); });
  // By the time the peer has the connection, `send` has noted its start. Moved earlier, the clock
  // would count for nothing and the limit would not pass; now 1 s exceeds 300 ms.
  asked.get_future().wait();
  time.advance(1s);
  auto late = pending.get();
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();
  EXPECT_LT(since(start), 10s) << "the head limit did not end the wait";

  // The head in time, then the rest of the body only after the head limit has passed: all of it
  // arrives.
  std::promise<void> rest;
  // A shared future, because the lambda is stored in a std::function, which needs it to be
  // copyable.
  Raw slow([&, go = rest.get_future().share()](int fd) {
    // Content-Length promises four bytes and two are sent, so the client has the full head and
    // goes on waiting for the body.
    write_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
    go.wait();
    write_text(fd, "cd");
    closed_by_peer(fd, 30s);
  });
  auto whole = send({.url = slow.url(),
                     .head_limit = 300ms,
                     .on_head =
                         [&](const Response&) {
                           // The head already counts as received when on_head runs, so 900 ms
                           // against a limit of 300 ms no longer ends the transfer.
                           time.advance(900ms);  // longer than the head limit
                           rest.set_value();
                           return true;
                         }});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body, "abcd");
  // Joins the listener's thread, after which `closed` holds its final value.
  silent.close();
  EXPECT_TRUE(closed) << "the connection of the late request was left open";
}

TEST(Http, AStopEndsATransferStalledMidBody) {
  std::atomic<bool> closed{false};
  Raw stalled([&](int fd) {
    // Without a Content-Length the body lasts until the connection closes, so the client cannot
    // take the reply for complete.
    write_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    write_text(fd, "data: first\n\n");
    closed = closed_by_peer(fd, 30s);  // and then nothing more
  });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> first_piece;
  // Waits for the first piece before it sets the flag, so the stop is sure to fall in the middle
  // of the body.
  std::thread stopper([&, arrived = first_piece.get_future()] {
    arrived.wait();
    stop->store(true);
  });
  std::string body;
  int heads = 0;
  auto stopped_at = std::chrono::steady_clock::now();
  bool told = false;
  auto reply = send({.url = stalled.url(),
                     .on_body =
                         [&](std::string_view piece) {
                           EXPECT_EQ(heads, 1) << "a body piece came before the head";
                           body.append(piece);
                           // A second piece would set the promise again, which throws.
                           if (!told) {
                             told = true;
                             stopped_at = std::chrono::steady_clock::now();
                             first_piece.set_value();
                           }
                           return true;
                         },
                     .head_limit = 60s,
                     .stop = stop,
                     .on_head =
                         [&](const Response& head) {
                           ++heads;
                           EXPECT_EQ(head.status, 200);
                           EXPECT_EQ(head.header("content-type"), "text/event-stream");
                           return true;
                         }});
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "stopped");
  // What arrived before the stop was still handed to the callback, though the request as a whole
  // fails.
  EXPECT_EQ(body, "data: first\n\n");
  // A silent peer leaves only libcurl's progress call, about once a second, to notice the flag; 3
  // s leaves room for that.
  EXPECT_LT(since(stopped_at), 3s) << "the stop took too long to end a silent transfer";
  stalled.close();
  EXPECT_TRUE(closed) << "the stopped transfer left its connection open";

  // The flag is still set from above. A connection attempt would fail with a different text, so
  // "stopped" shows that none was made.
  EXPECT_EQ(send({.url = "http://127.0.0.1:1/", .stop = stop}).error(), "stopped")
      << "a request stopped before it began went out";
}

TEST(Http, TheHeadIsHandedOverOnceAndMayStopTheTransfer) {
  Loopback service;
  service.server.Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to"); });
  service.server.Get("/to", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Kind", "final");
    res.set_content("there", "text/plain");
  });
  service.start();
  std::vector<long> heads;
  auto note = [&](const Response& head) {
    heads.push_back(head.status);
    // on_head gets the response before any of the body has been added to it.
    EXPECT_TRUE(head.body.empty());
    return true;
  };
  auto go = send({.url = service.url("/from"), .limit = 60s, .follow_redirects = true, .on_head = note});
  ASSERT_TRUE(go) << go.error();
  EXPECT_EQ(heads, std::vector<long>{200}) << "the redirect's head was handed over too";
  EXPECT_EQ(go->body, "there");

  heads.clear();
  // Refusing the head ends the transfer without an error, and the status and headers gathered so
  // far are returned.
  auto refused = send({.url = service.url("/to"), .limit = 60s, .on_head = [&](const Response& head) {
                         heads.push_back(head.status);
                         return false;
                       }});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(refused->header("x-kind"), "final");
  EXPECT_EQ(refused->body, "") << "the body was read after the head said stop";
  EXPECT_EQ(heads.size(), 1u);

  heads.clear();
  // A HEAD reply never reaches the body callback, so its head must be handed over without one.
  auto bare = send({.method = "HEAD", .url = service.url("/to"), .limit = 60s, .on_head = note});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(heads, std::vector<long>{200}) << "a reply without a body never handed its head over";
}

TEST(Http, AConnectionThatIsNeverAcceptedEndsAtTheConnectLimit) {
  // A listener whose queue is full: the system drops further connection attempts unanswered.
  Raw full(nullptr, 0);
  std::vector<int> queued;
  // Four attempts fill the queue of length 0. The sockets do not block, so a connect that gets no
  // answer does not hold up the test.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = loopback(full.port);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  // Well under the overall limit of 20 s, the 10 s bound below shows that the connect limit was
  // the one that ended it.
  auto reply = send({.url = full.url(), .limit = 20s, .connect_limit = 300ms});
  // Closed before the skip, which returns from the test.
  for (int fd : queued) ::close(fd);
  if (reply) GTEST_SKIP() << "this system answered a connection beyond the listener's queue";
  EXPECT_LT(since(start), 10s) << reply.error();
  // libcurl words it in several ways ("Timeout was reached", "Connection timeout after 300 ms").
  std::string error = reply.error();
  // std::tolower is undefined for negative values, hence the unsigned parameter.
  std::transform(error.begin(), error.end(), error.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(error.find("timeout") != std::string::npos || error.find("timed out") != std::string::npos)
      << reply.error();
}

TEST(Http, RequestsThatCannotBeBuiltAreToldApart) {
  struct Case {
    const char* url;
    Headers headers;
    std::optional<std::string> problem;
  };
  // The first two rows must pass: an empty value, an upper-case scheme, a tab and a byte of 0x80
  // are all allowed. The row with a NUL gives its length of 3, since a plain literal would be cut
  // at `a`.
  const Case cases[] = {
      {"http://127.0.0.1:9/x?y=1", {{"Authorization", "Bearer k"}, {"X-Empty", ""}}, std::nullopt},
      {"HTTPS://Example.com/", {{"X", "tab\there and \x80 bytes"}}, std::nullopt},
      {"ftp://example.com/", {}, "unsupported URL scheme `ftp`"},
      {"file:///etc/hostname", {}, "unsupported URL scheme `file`"},
      {"not a url", {}, "invalid URL: Bad scheme"},
      {"", {}, "invalid URL: Bad scheme"},
      {"http://", {}, "invalid URL: No host part in the URL"},
      {"http://exa mple.com/", {}, "invalid URL: Bad hostname"},
      {"http://h/", {{"X Y", "v"}}, "invalid HTTP header name `X Y`"},
      {"http://h/", {{"", "v"}}, "invalid HTTP header name ``"},
      {"http://h/", {{"X", "a\r\nInjected: 1"}}, "invalid HTTP header value for X"},
      {"http://h/", {{"X", std::string("a\0b", 3)}}, "invalid HTTP header value for X"},
      {"http://h/", {{"X", "bell\a"}}, "invalid HTTP header value for X"},
      {"http://h/", {{"X", "del\x7f"}}, "invalid HTTP header value for X"},
  };
  for (const auto& c : cases) {
    Request request{.url = c.url, .headers = c.headers};
    EXPECT_EQ(check(request), c.problem) << c.url;
    // Only refused requests go on to `send`, which must give the same text; the others would
    // really be sent.
    if (c.problem) {
      EXPECT_EQ(send(request).error(), *c.problem) << c.url;
    }
  }
}

TEST(Http, OriginsNameTheServiceAURLReaches) {
  // The rows cover a port filled in for each scheme (443 and 80), a port kept as written, a scheme
  // that parses but is not http, and text that does not parse.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://API.Example.com/v1", "https://api.example.com:443"},
      {"HTTP://127.0.0.1:8080/x/", "http://127.0.0.1:8080"},
      {"http://h", "http://h:80"},
      {"ftp://h/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, origin_of] : cases) EXPECT_EQ(origin(url), origin_of) << url;
}

}  // namespace
}  // namespace quorbelin::system::http
