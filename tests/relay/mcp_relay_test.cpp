// Agent programs' MCP requests through the built executable's `--mcp-proxy`, the real relay and
// the connection pool, to a scripted server the person shares.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "base/clock.h"
#include "provider/api/test_config.h"
#include "provider/mcp/config.h"
#include "provider/mcp/pool.h"
#include "provider/mcp/relay.h"
#include "system/dirs.h"
#include "system/fs.h"
#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::provider::mcp {
namespace {

namespace stdfs = std::filesystem;
namespace process = system::process;
using namespace std::chrono_literals;
using config::McpServer;
using system::testing::read_file;
using system::testing::read_line;
using system::testing::write_file;

// One `--mcp-proxy` process, spoken to as an agent program speaks to a stdio server.
struct Proxy {
  process::Child child;
  explicit Proxy(const stdfs::path& relay_file, const std::string& server) {
    process::Command cmd(QUORBELIN_EXECUTABLE);
    cmd.append({"--mcp-proxy", relay_file.string(), server});
    // Only stdin and stdout carry the protocol. Stderr is inherited, so whatever the proxy writes
    // there shows up in the test's own output.
    cmd.streams(process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Inherit);
    child = std::move(*process::spawn(cmd));
  }
  // A proxy that is still running, such as one stuck on unread output, is killed first, so the
  // wait that follows cannot block on it.
  ~Proxy() {
    if (!child.try_wait()) child.kill();
    child.wait();
  }
  // Messages are framed by lines: the newline ends each one, and `next` reads back on the same
  // terms.
  void send(const Json& message) { system::fs::send_all(child.in.get(), json::write(message) + "\n"); }
  // Waits at most 30 s for one line. Parsing runs with exceptions off, so a line that is not JSON
  // becomes a discarded value and a recorded failure instead of a throw.
  Json next() {
    std::string line = read_line(child.out.get(), 30s);
    Json value = Json::parse(line, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << line;
    return value;
  }
  // Returns whatever line comes next without matching it to `id`. Use it only when nothing else
  // can arrive first; otherwise pair `send` with `next` and sort the lines, as the progress test
  // does.
  Json ask(const Json& id, std::string method, Json params = Json::object()) {
    send({{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
    return next();
  }
};

// Each test gets its own directory, log and configuration. The three command servers run the same
// script, so they would all write to the one log.
struct Relay : ::testing::Test {
  system::testing::TempDir scratch;
  stdfs::path log, relay_file;

  // The order matters: the configuration directory is set before `config::file` names paths in it,
  // and the server files are written before the relay starts.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    api::config::testing::start_empty();
    config::CONFIG_DIR.set(scratch.path());
    log = scratch.path() / "srv.log";
    Json script{
        {"log", log.string()},
        {"tools",
         {{"work", {{"notify", true}, {"result", {{"content", {{{"text", "done"}, {"type", "text"}}}}}}}},
          {"plain", {{"result", {{"content", {{{"text", "plain"}, {"type", "text"}}}}}}}},
          {"big", {{"result", {{"content", {{{"text", std::string(1 << 20, 'x')}, {"type", "text"}}}}}}}},
          {"exit", {{"exit", true}}},
          {"hang", {{"hang", true}}}}}};
    write_file(scratch.path() / "script.json", script.dump());
    McpServer server{.command = QUORBELIN_SCRIPTED_SERVER, .args = {(scratch.path() / "script.json").string()}, .share = true};
    write_file(config::file("srv"), config::file_text(server));
    McpServer unshared = server;
    // The variants are copies of the working `srv` that differ in one setting, so a refusal can
    // only come from that setting.
    unshared.share = false;
    write_file(config::file("private"), config::file_text(unshared));
    McpServer off = server;
    off.disabled = true;
    write_file(config::file("off"), config::file_text(off));
    write_file(config::file("web"), config::file_text(McpServer{.url = "http://127.0.0.1:9/mcp", .share = true}));
    pool::live_servers();
    relay::start(scratch.path());
    // A fatal failure here keeps the test body from running against a relay that never came up.
    ASSERT_TRUE(relay::wait_ready(30s));
    relay_file = scratch.path() / "mcp-relay.json";
  }

  // Reads the whole log again on each call, which lets `eventually` poll it. A line still being
  // written fails to parse and is skipped until a later call; the `is_object` test must come
  // first, since `value` throws on anything but an object.
  std::vector<Json> received(std::string_view method) {
    std::vector<Json> found;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
      Json message = Json::parse(line, nullptr, false);
      if (message.is_object() && message.value("method", "") == method) found.push_back(message);
    }
    return found;
  }
};

TEST_F(Relay, ClientsShareThePooledServerAndEachGetsItsOwnProgress) {
  size_t handshakes = received("initialize").size();  // the pool's own, one per running server
  Proxy a(relay_file, "srv"), b(relay_file, "srv");
  Json hello = a.ask(1, "initialize", {{"protocolVersion", "2025-06-18"}});
  EXPECT_EQ(hello["result"]["serverInfo"]["name"], "scripted");
  // The id is a string here, and it has to come back as that string, not as a number.
  EXPECT_EQ(b.ask("p", "ping"), (Json{{"id", "p"}, {"jsonrpc", "2.0"}, {"result", Json::object()}}));
  EXPECT_EQ(received("initialize").size(), handshakes) << "the client's initialize reached the server";

  a.send({{"id", 2}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
          {"params", {{"name", "work"}, {"_meta", {{"progressToken", "mine"}}}}}});
  // The answer and the notifications come on separate threads of the relay: in any order.
  std::map<std::string, Json> got;
  // Three lines are due: the answer and two notifications. A repeated line would overwrite its own
  // key and leave another one missing, which the checks below then see as null.
  for (int i = 0; i < 3; ++i) {
    Json line = a.next();
    got[line.contains("method") ? line["method"].get<std::string>() : "answer"] = line;
  }
  EXPECT_EQ(got["notifications/progress"]["params"]["progressToken"], "mine");
  EXPECT_EQ(got["notifications/message"]["params"]["data"], "hello");
  EXPECT_EQ(got["answer"]["result"]["content"][0]["text"], "done");
  // The other client gets the log message but not the progress of a request it did not make.
  EXPECT_EQ(b.next()["method"], "notifications/message");
  auto upstream = received("tools/call");
  ASSERT_EQ(upstream.size(), 1u);
  // The server must see a token of the relay's making, not "mine". Two clients may pick the same
  // token, so the client's own is put back only on the way down.
  std::string token = upstream[0]["params"]["_meta"]["progressToken"];
  EXPECT_TRUE(token.starts_with("quorbelin-")) << token;
}

TEST_F(Relay, OnlySharedEnabledCommandServersAreServed) {
  // Each name is refused for a different reason: not shared, disabled, reached by URL instead of a
  // command, and not configured at all.
  for (const char* name : {"private", "off", "web", "nowhere"}) {
    Proxy p(relay_file, name);
    Json answer = p.ask(1, "tools/list");
    EXPECT_EQ(answer["error"]["message"], std::string("Quorbelin is not running the MCP server ") + name) << answer;
  }
}

TEST_F(Relay, AClientThatGoesEndsItsProxyAndCancelsItsRequest) {
  Proxy a(relay_file, "srv");
  EXPECT_EQ(a.ask(1, "ping")["result"], Json::object());
  a.send({{"id", 9}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", "hang"}}}});
  // The call must have reached the server before the client leaves, or there would be nothing to
  // cancel.
  ASSERT_TRUE(system::testing::eventually([&] { return received("tools/call").size() == 1; }));
  // Closing the write end gives the proxy end of file on stdin, which is how a departing client
  // looks to it.
  a.child.in.reset();
  auto status = a.child.wait_for(30s);
  ASSERT_TRUE(status) << "the proxy stayed after its client left";
  EXPECT_TRUE(status->success());
  ASSERT_TRUE(system::testing::eventually([&] { return received("notifications/cancelled").size() == 1; }));
  auto cancelled = received("notifications/cancelled")[0];
  // The id is taken from the logged call, not from the client's 9, because the cancellation has to
  // name the request as the server knows it.
  EXPECT_EQ(cancelled["params"]["requestId"], received("tools/call")[0]["id"]);
}

TEST_F(Relay, ARequestThatHangsHoldsBackNoOtherOfItsClient) {
  Proxy a(relay_file, "srv");
  a.send({{"id", 9}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", "hang"}}}});
  ASSERT_TRUE(system::testing::eventually([&] { return received("tools/call").size() == 1; }));
  // The hung call produces no output, so the first line to arrive must be the ping's.
  EXPECT_EQ(a.ask(1, "ping")["id"], 1);
  // A burst sent without waiting: every request is answered once, whichever thread serves it.
  for (int id = 100; id < 140; ++id) a.send({{"id", id}, {"jsonrpc", "2.0"}, {"method", "ping"}});
  // Duplicates collapse in the set. Forty distinct integers with 100 the lowest and 139 the
  // highest can only be the ids sent, and an answer to the hung request 9 would show up as the
  // lowest.
  std::set<int> answered;
  for (int i = 0; i < 40; ++i) answered.insert(a.next()["id"].get<int>());
  EXPECT_EQ(answered.size(), 40u);
  EXPECT_EQ(*answered.begin(), 100);
  EXPECT_EQ(*answered.rbegin(), 139);
}

TEST_F(Relay, AClientThatReadsNothingHoldsUpNoOtherClientOfItsServer) {
  Proxy a(relay_file, "srv"), b(relay_file, "srv");
  // Answers of 1 MiB that `a` never reads: more than its proxy's pipe and the sockets hold.
  for (int id = 1; id <= 32; ++id)
    a.send({{"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", "big"}}}});
  // All 32 calls have to reach the server, about 32 MiB of answers in total, before the other
  // client is tried.
  ASSERT_TRUE(system::testing::eventually([&] { return received("tools/call").size() == 32; }));
  Json answer = b.ask(1, "tools/call", {{"name", "plain"}});
  EXPECT_EQ(answer["result"]["content"][0]["text"], "plain") << answer;
}

TEST_F(Relay, ARequestItsServerNeverAnswersEndsAtTheTimeLimitOrAtOnceWhenCancelled) {
  Proxy a(relay_file, "srv");
  EXPECT_EQ(a.ask(1, "ping")["result"], Json::object());
  // The relay runs in this process, so the manual clock governs its time limit. It is installed
  // after the ping, once the connection is known to work.
  clock::testing::Manual time;
  a.send({{"id", 2}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", "hang"}}}});
  ASSERT_TRUE(system::testing::eventually([&] { return received("tools/call").size() == 1; }));
  // The time limit must already be sleeping when the clock moves. A wait begun after the advance
  // would count its 600 s from the later time and never end.
  ASSERT_TRUE(time.wait_for_sleepers(1));
  time.advance(600s);
  EXPECT_EQ(a.next(),
            (Json{{"error", {{"code", -32603}, {"message", "The MCP server did not answer in 600 s"}}},
                  {"id", 2},
                  {"jsonrpc", "2.0"}}));

  a.send({{"id", 3}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", "hang"}}}});
  ASSERT_TRUE(system::testing::eventually([&] { return received("tools/call").size() == 2; }));
  // A notification has no id and gets no reply of its own, so the next line is the answer to
  // request 3.
  a.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 3}}}});
  EXPECT_EQ(a.next()["error"]["message"], "The turn was stopped");

  ASSERT_TRUE(system::testing::eventually([&] { return received("notifications/cancelled").size() == 2; }));
  auto calls = received("tools/call");
  auto cancels = received("notifications/cancelled");
  // The log keeps the order of arrival: the first cancellation belongs to the request that timed
  // out, the second to the one the client cancelled.
  EXPECT_EQ(cancels[0]["params"], (Json{{"requestId", calls[0]["id"]}, {"reason", "Timed out"}}));
  EXPECT_EQ(cancels[1]["params"], (Json{{"requestId", calls[1]["id"]}, {"reason", "The turn was stopped"}}));
}

TEST_F(Relay, ARequestWhoseServerExitsIsAnsweredWithThat) {
  Proxy a(relay_file, "srv");
  // The error has to arrive within the 30 s of `next`, far sooner than the 600 s limit could
  // produce one.
  Json answer = a.ask(1, "tools/call", {{"name", "exit"}});
  EXPECT_EQ(answer["error"]["message"], "The MCP server exited") << answer;
}

TEST_F(Relay, AServerThePersonStopsSharingIsRefusedFromTheNextRequestOn) {
  McpServer server{.command = QUORBELIN_SCRIPTED_SERVER, .args = {(scratch.path() / "script.json").string()}, .share = true};
  // Files last written an hour ago, as a server set up long before the call is.
  auto age = [&] {
    stdfs::last_write_time(config::file("srv"), stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  age();
  Proxy a(relay_file, "srv");
  const std::string refused = "Quorbelin is not running the MCP server srv";
  EXPECT_EQ(a.ask(1, "ping")["result"], Json::object());
  EXPECT_EQ(a.ask(2, "ping")["result"], Json::object()) << "asked again while the file is unchanged";

  struct Change {
    const char* what;
    bool share, disabled, in_place;
  };
  // The expected outcomes run refused, served, refused, served. Each step reverses the one before,
  // so an answer based on the previous file contents fails, for replaced and edited files alike.
  for (Change change : {Change{"replaced, no longer shared", false, false, false},
                        Change{"replaced, shared again", true, false, false},
                        Change{"edited in place, turned off", true, true, true},
                        Change{"edited in place, on again", true, false, true}}) {
    McpServer now = server;
    now.share = change.share;
    now.disabled = change.disabled;
    if (change.in_place)
      write_file(config::file("srv"), config::file_text(now));
    else
      ASSERT_TRUE(system::fs::write_private(config::file("srv"), config::file_text(now)));
    // The file is aged again after every write, so the relay has to notice the change without a
    // recent modification time to go by.
    age();
    bool served = change.share && !change.disabled;
    // A tool call goes on to the server without a thread of the relay waiting for it: the same
    // check stands before it.
    for (auto [id, method] : {std::pair{3, "ping"}, std::pair{4, "tools/call"}}) {
      // The same proxy is used throughout, so the check has to be made for each request and not
      // just when a client connects.
      Json answer = a.ask(id, method, {{"name", "plain"}});
      if (served)
        EXPECT_TRUE(answer.contains("result")) << change.what << ": " << answer;
      else
        EXPECT_EQ(answer["error"]["message"], refused) << change.what << ": " << answer;
    }
  }
}

}  // namespace
}  // namespace quorbelin::provider::mcp
