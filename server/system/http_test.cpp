#include "system/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace quorbelin::system::http {
namespace {

using namespace std::chrono_literals;

// A loopback server on a port the system picks, answering from the handlers a test gives it.
struct Loopback {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  Loopback() { port = server.bind_to_any_port("127.0.0.1"); }
  void start() {
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Loopback() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

// A loopback port nothing listens on: bound for a moment to learn it, then closed.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(Http, EveryStatusComesBackWithItsHeadersAndTheRequestAsSent) {
  Loopback service;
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
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->body, "short and stout");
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
      if (offset > (1 << 20)) return false;  // never reached when the client stops early
      std::string piece(4096, 'x');
      return sink.write(piece.data(), piece.size());
    });
  });
  service.start();
  size_t got = 0;
  auto reply = send({.url = service.url("/long"), .limit = 60s, .on_body = [&](std::string_view piece) {
                       got += piece.size();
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
  auto late = send({.url = stalled.url("/slow"), .limit = 300ms});
  release.set_value();
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();

  int closed_port = unused_port();
  auto refused = send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/", .limit = 60s});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();

  struct Case {
    Headers headers;
    const char* error;
  };
  const Case bad[] = {{{{"X Y", "v"}}, "invalid HTTP header name `X Y`"},
                      {{{"", "v"}}, "invalid HTTP header name ``"},
                      {{{"X", "a\r\nInjected: 1"}}, "invalid HTTP header value for X"}};
  for (const auto& c : bad) EXPECT_EQ(send({.url = stalled.url("/slow"), .headers = c.headers}).error(), c.error);
  EXPECT_FALSE(send({.url = "file:///etc/hostname", .limit = 60s}));
}

TEST(Http, OriginsNameTheServiceAURLReaches) {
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
