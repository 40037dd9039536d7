// Both transports against the MCP project's reference server (tests/mcp, installed by
// scripts/install-deps): a hand-made handshake, the tool list and a call of its "echo" tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "provider/mcp/transport.h"
#include "provider/probe.h"
#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::provider::mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const stdfs::path kEverything =
    stdfs::path(QUORBELIN_MCP_PACKAGES) / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";

// The id in the message has to be the one given to send_request(), so callers pass the same number
// twice.
Json initialize(uint64_t id) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", "2025-06-18"},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "quorbelin-test"}, {"version", "1"}}}}}};
}
Json call(uint64_t id, std::string method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}
// Without an id this is a notification, which gets no answer; it therefore goes out through send()
// or post() and not through send_request().
const Json kInitialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
const Json kEcho{{"name", "echo"}, {"arguments", {{"message", "hi there"}}}};

// at() throws on a missing field, so an answer that carries an error in place of a result fails
// the test instead of counting as a missing tool.
bool lists_echo(const Json& answer) {
  for (const Json& tool : answer.at("result").at("tools"))
    if (tool.at("name") == "echo") return true;
  return false;
}

Json first_text(const Json& answer) {
  return answer.at("result").at("content").at(0).at("text");
}

// Skips when the server package or node is missing, so a machine without them does not report a
// failure. A skip in SetUp keeps the test body from running.
struct Everything : ::testing::Test {
  void SetUp() override {
    if (!stdfs::exists(kEverything)) GTEST_SKIP() << kEverything << " is not installed (scripts/install-deps)";
    if (!system::process::find_executable("node", ::getenv("PATH") ? ::getenv("PATH") : ""))
      GTEST_SKIP() << "node is not on the PATH";
  }
};

TEST_F(Everything, SpeaksOverStdio) {
  auto subscribers = std::make_shared<pool::Subscribers>();
  auto started = stdio::StdioServer::spawn("node", {kEverything.string(), "stdio"}, {}, subscribers);
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  // Folds three failures into one reply: the request could not be sent, no answer came within 60
  // seconds, or the answer itself is an error. A timeout adds the end of the server's standard
  // error, which often holds the cause.
  auto ask = [&](uint64_t id, const Json& message) -> stdio::Reply {
    auto rx = server.send_request(id, message);
    if (!rx) return fail(rx.error());
    auto got = rx->recv_for(60s);
    if (!got) return fail("no answer; standard error: " + server.error_tail());
    return *got;
  };
  auto hello = ask(1, initialize(1));
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->at("result").at("protocolVersion"), "2025-06-18");
  // The protocol wants this notification between the answer to initialize and the first ordinary
  // request.
  ASSERT_TRUE(server.send(kInitialized));
  auto tools = ask(2, call(2, "tools/list"));
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_TRUE(lists_echo(*tools));
  auto echo = ask(3, call(3, "tools/call", kEcho));
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(first_text(*echo), "Echo: hi there");
}

TEST_F(Everything, SpeaksOverStreamableHttpWithItsSession) {
  uint16_t port = system::testing::free_port();
  system::process::Command cmd("node");
  cmd.append({kEverything.string(), "streamableHttp"}).set_env("PORT", std::to_string(port));
  cmd.streams(system::process::Stdio::Null, system::process::Stdio::Null, system::process::Stdio::Null)
      .new_process_group();
  auto child = system::process::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message;
  // Ends the server on every way out, including an ASSERT that returns early. It is declared
  // before the HttpServer, so the client is destroyed first and the process is stopped after it.
  struct Stop {
    system::process::Child& child;
    ~Stop() { probe::stop(child); }
  } stop{*child};

  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto subscribers = std::make_shared<pool::Subscribers>();
  // The server listens a moment after it starts: each attempt is a new connection, as the pool's.
  std::optional<http::HttpServer> server;
  // Starts as a failure so that the check after the loop has a text to show even if no attempt
  // yields an answer.
  http::Reply hello = fail("not tried");
  // Tries again while the server cannot be reached; success or any other error ends the loop. The
  // deadline is checked before an attempt, so one begun after 59 seconds may still wait its own
  // 60.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    server.emplace(url, std::map<std::string, std::string>{}, subscribers);
    auto got = server->send_request(1, initialize(1)).recv_for(60s);
    if (got) hello = *got;
    if (hello || !hello.error().starts_with("Could not reach")) break;
  }
  ASSERT_TRUE(hello) << hello.error();
  // The session comes from the handshake, so it can be checked once initialize has been answered.
  EXPECT_TRUE(server->session());
  ASSERT_TRUE(server->post(kInitialized));
  auto tools = server->send_request(2, call(2, "tools/list")).recv_for(60s);
  // Two layers: the outer one is empty when no answer came in time, the inner one holds an error
  // when the request failed. The message has to tell them apart before it calls error().
  ASSERT_TRUE(tools && *tools) << (tools ? tools->error() : "no item");
  EXPECT_TRUE(lists_echo(**tools));
  auto echo = server->send_request(3, call(3, "tools/call", kEcho)).recv_for(60s);
  ASSERT_TRUE(echo && *echo) << (echo ? echo->error() : "no item");
  EXPECT_EQ(first_text(**echo), "Echo: hi there");
  EXPECT_TRUE(server->alive());
}

// The conformance suite's own servers, driving a small client that speaks through the transport.
TEST_F(Everything, PassesTheConformanceScenariosItsTransportCovers) {
  const stdfs::path suite =
      stdfs::path(QUORBELIN_MCP_PACKAGES) / "@modelcontextprotocol" / "conformance" / "dist" / "index.js";
  // SetUp checked the reference server, not this package, so it needs a skip of its own.
  if (!stdfs::exists(suite)) GTEST_SKIP() << suite << " is not installed (scripts/install-deps)";
  for (const char* scenario : {"initialize", "tools_call"}) {
    system::testing::TempDir results;  // the suite writes results/ into its working folder
    system::process::Command cmd("node");
    // The suite starts the client program itself, once for each scenario, and the client reports a
    // failed step by exiting with 1.
    cmd.append({suite.string(), "client", "--command", QUORBELIN_CONFORMANCE_CLIENT, "--scenario", scenario})
        .dir(results.path());
    auto ran = system::process::run(cmd, {.timeout = std::chrono::milliseconds(120000)});
    ASSERT_TRUE(ran) << ran.error().message;
    // EXPECT lets the second scenario run after the first has failed, whereas a suite that could
    // not be run at all ends the test on the line above.
    EXPECT_TRUE(ran->status.success()) << scenario << "\n" << ran->out_text() << ran->err_text();
  }
}

}  // namespace
}  // namespace quorbelin::provider::mcp
