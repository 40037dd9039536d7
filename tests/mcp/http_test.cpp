// The streamable-HTTP transport against a loopback server that answers as each test says.
#include "provider/mcp/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "provider/mcp/transport.h"

namespace quorbelin::provider::mcp::http {
namespace {

using namespace std::chrono_literals;

// The id given here is the one the transport has to match, so tests that call this for id 8 pair
// it with a reply carrying id 8. The method hardly matters to the loopback server, which never
// looks at it.
Json request(uint64_t id, std::string method = "tools/call") {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
}

// Answers every POST with the test's handler and keeps the session header of each.
struct Loopback {
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // The server runs on its own thread, so `handler` and `sessions` are shared with the test and
  // are touched only under `mutex`.
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  Handler handler;
  std::vector<std::string> sessions;  // "Mcp-Session-Id" of each request, "-" when absent

  // The port is bound before the thread starts, so `port` is already known when `url()` is first
  // used. The constructor then waits until the server reports that it is running, which keeps a
  // test's first request from racing the thread. `handler` starts empty, so a test calls `answer`
  // before it sends anything.
  Loopback() {
    server.Post("/mcp", [this](const httplib::Request& in, httplib::Response& out) {
      // The handler is copied out under the lock and called after it is released, so a running
      // handler never blocks `answer` or a test that reads `sessions`.
      Handler h;
      {
        std::lock_guard lock(mutex);
        sessions.push_back(in.has_header("Mcp-Session-Id") ? in.get_header_value("Mcp-Session-Id") : "-");
        h = handler;
      }
      h(in, out);
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Loopback() {
    // `listen_after_bind` returns only after the stop, so joining first would wait forever.
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
  // Replaces the reply for every later POST until the next call. The lambda captures its arguments
  // by value because it runs on the server's thread after this method has returned. An empty
  // `type` leaves the body unset, whatever `body` holds.
  void answer(int status, std::string type, std::string body, httplib::Headers headers = {}) {
    std::lock_guard lock(mutex);
    handler = [=](const httplib::Request&, httplib::Response& out) {
      out.status = status;
      for (const auto& [name, value] : headers) out.set_header(name, value);
      if (!type.empty()) out.set_content(body, type);
    };
  }
};

// The order of the fields matters: `server` is built from `loopback.url()` and `subscribers`, so
// both come before it, and it is destroyed before the loopback server stops.
struct Http : ::testing::Test {
  Loopback loopback;
  std::shared_ptr<pool::Subscribers> subscribers = std::make_shared<pool::Subscribers>();
  HttpServer server{loopback.url(), {{"X-Key", "k"}}, subscribers};

  // Two layers can fail here. `recv_for` yields nothing if no item comes within 20 s, which
  // becomes the error "no item"; otherwise the item is itself a `Reply`, holding either the answer
  // or the transport's error sentence.
  Reply ask(uint64_t id) {
    auto got = server.send_request(id, request(id)).recv_for(20s);
    if (!got) return fail("no item");
    return *got;
  }
};

constexpr std::string_view kAnswer8 = R"({"jsonrpc":"2.0","id":8,"result":{"ok":true}})";

// In an event stream only a message whose id is the integer 8 counts as the answer: 7, the string
// "8" and 8.0 are passed over, as is text that is not JSON. The last event of that case has the
// right id but no blank line to close it, so it is not delivered either. A plain JSON body is
// taken as it is, even with id 99. Several `data:` lines of one event are joined before parsing,
// with either kind of line ending.
TEST_F(Http, AnswersComeAsEventStreamsOrJsonBodies) {
  struct Case {
    const char* type;
    std::string body;
    std::string expected;  // the answer's text, or the error sentence
  };
  const Case cases[] = {
      {"text/event-stream; charset=utf-8", "event: message\nid: 1\n: note\ndata: " + std::string(kAnswer8) + "\n\n",
       std::string(kAnswer8)},
      {"text/event-stream", "data: {\"jsonrpc\":\"2.0\",\r\ndata:  \"id\":8,\"result\":\"joined\"}\r\n\r\n",
       R"({"jsonrpc":"2.0","id":8,"result":"joined"})"},
      {"application/json", R"({"jsonrpc":"2.0","id":99,"result":1})", R"({"jsonrpc":"2.0","id":99,"result":1})"},
      {"text/event-stream",
       "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":1}\n\ndata: {\"id\":\"8\",\"result\":1}\n\n"
       "data: {\"id\":8.0,\"result\":1}\n\ndata: not json\n\ndata: " + std::string(kAnswer8),
       "The MCP server ended its reply without an answer"},
      {"text/event-stream", "data: {\"id\":8,\"result\":\"\xff\"}\n\n",
       "The MCP server's reply broke off: stream did not contain valid UTF-8"},
      {"application/json", "\xff", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    loopback.answer(200, c.type, c.body);
    auto got = ask(8);
    // Answers are written back to text, so one `expected` column serves both successes and errors.
    EXPECT_EQ(got ? json::write(*got) : got.error(), c.expected) << c.body;
  }
  // A 202 without a body is no answer to a request: the empty text is parsed as JSON and fails.
  // Only the start of the sentence is compared, as the rest comes from the parser.
  loopback.answer(202, "", "");
  EXPECT_TRUE(ask(8).error().starts_with("The MCP server sent bad JSON: ")) << ask(8).error();
}

// The stream holds a notification, a request from the server with id 3 and then the answer, and
// only the notification may reach the subscribers.
TEST_F(Http, NotificationsBeforeTheAnswerReachEverySubscriberFirst) {
  auto [tx1, rx1] = channel::unbounded<Json>();
  auto [tx2, rx2] = channel::unbounded<Json>();
  subscribers->with([&](auto& list) { list = {tx1, tx2}; });
  loopback.answer(200, "text/event-stream",
                  "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":1}}\n\n"
                  "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"roots/list\"}\n\n"
                  "data: " + std::string(kAnswer8) + "\n\n");
  ASSERT_TRUE(ask(8));
  // `try_recv` does not wait, so the notification must already be in both channels when the answer
  // has come. The second call finds nothing, which shows that neither `roots/list` nor the answer
  // was passed on.
  for (auto* rx : {&rx1, &rx2}) {
    EXPECT_EQ(rx->try_recv()->at("method"), "notifications/progress");
    EXPECT_FALSE(rx->try_recv());
  }
}

// The body is trimmed before it is cut to 300 characters: the 502 case has two spaces and 1000
// x's, and all 300 characters kept are x's. Only 401 and 403 add the hint about headers, and an
// empty body still gives a full sentence.
TEST_F(Http, ErrorStatusesSaySoInOneSentence) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {401, "Unauthorized", "The MCP server answered 401: Unauthorized. Check the server's headers."},
      {403, " no \n", "The MCP server answered 403: no. Check the server's headers."},
      {500, "", "The MCP server answered 500: ."},
      {502, "  " + std::string(1000, 'x'), "The MCP server answered 502: " + std::string(300, 'x') + "."},
      {404, "gone", "The MCP server answered 404: gone."},
  };
  for (const auto& c : cases) {
    loopback.answer(c.status, "text/plain", c.body);
    EXPECT_EQ(ask(8).error(), c.expected);
  }
  EXPECT_TRUE(server.alive());  // a 404 without a session is only an error
}

TEST_F(Http, TheSessionIsCarriedOnEveryLaterPostUntilTheServerEndsIt) {
  // The first POST goes out without a session and its reply sets "s-1". The notification and the
  // next two requests carry it, and the 404 to the last of them ends the session, which also
  // clears `alive`.
  loopback.answer(200, "application/json", std::string(kAnswer8), {{"Mcp-Session-Id", "s-1"}});
  ASSERT_TRUE(ask(8));
  loopback.answer(202, "", "");
  ASSERT_TRUE(server.post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  loopback.answer(200, "application/json", std::string(kAnswer8), {{"Mcp-Session-Id", "caf\xc3\xa9"}});
  ASSERT_TRUE(ask(8));
  EXPECT_EQ(server.session(), "s-1");  // a value that is not plain ASCII is ignored
  loopback.answer(404, "text/plain", "no such session");
  EXPECT_EQ(ask(8).error(), "The MCP server ended its session");
  EXPECT_FALSE(server.alive());
  // The server's thread appends to `sessions`, so the lock is needed even though all the replies
  // are in.
  std::lock_guard lock(loopback.mutex);
  EXPECT_EQ(loopback.sessions, (std::vector<std::string>{"-", "s-1", "s-1", "s-1"}));
}

TEST(HttpReach, ARefusedPortFailsAtOnceAndClearsAlive) {
  int port;
  {
    // A loopback server is started and destroyed just to learn a port on which nothing listens any
    // more.
    Loopback gone;
    port = gone.port;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  HttpServer server(url, {}, std::make_shared<pool::Subscribers>(), Limits{1000ms, 5000ms});
  auto got = server.send_request(1, request(1, "initialize")).recv_for(20s);
  // The failure must arrive as an item in the channel, not as silence: the first check is for the
  // item, the second for the error in it.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().starts_with("Could not reach " + url + ": ")) << got->error();
  EXPECT_FALSE(server.alive());
  pool::Transport transport = std::make_shared<HttpServer>(server);  // copies share the alive flag
  EXPECT_FALSE(std::get<std::shared_ptr<HttpServer>>(transport)->alive());
}

// The request head as it goes out, read from a bare socket.
TEST(HttpHeaders, TheFixedHeadersComeFirstThenTheConfiguredOnesInNameOrder) {
  // The address has port 0, so the system picks a free one and `getsockname` reads it back. The
  // socket listens before the peer thread starts, so a connection made before `accept` waits in
  // the queue.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string head;
  std::thread peer([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    // The head may come in several pieces, so reading goes on until the blank line that ends it,
    // or until the connection closes or fails.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    (void)!::write(conn, reply.data(), reply.size());
    ::close(conn);
  });
  HttpServer server("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {{"b-h", "2"}, {"A-H", "1"}},
                    std::make_shared<pool::Subscribers>());
  auto got = server.send_request(1, request(1)).recv_for(20s);
  // The peer fills `head` without a lock, so it is read only after the join.
  peer.join();
  ::close(listener);
  ASSERT_TRUE(got && *got);
  std::vector<std::string> names;
  // Starts after the request line and takes one header line at a time; an empty line, where `end`
  // equals `at`, ends the head.
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == at) break;
    std::string line = head.substr(at, end - at);
    std::string name = line.substr(0, line.find(':'));
    // Host carries the port chosen for this run, so it cannot be compared with a fixed text. The
    // other lines are kept whole, which checks their values as well as their order.
    if (name != "Host" && name != "Content-Length") names.push_back(line);
    at = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type: application/json",
                                             "Accept: application/json, text/event-stream",
                                             "MCP-Protocol-Version: 2025-06-18", "A-H: 1", "b-h: 2"}));
}

}  // namespace
}  // namespace quorbelin::provider::mcp::http
