// The stdio transport against a scripted server program and, when installed, the real reference
// server of the MCP project.
#include "provider/mcp/stdio.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/utf8.h"
#include "system/test_support.h"

namespace quorbelin::provider::mcp::stdio {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The caller gives the same id here and to send_request, since the answer is matched to its waiter
// by id; `ask` passes one id to both.
Json request(uint64_t id, std::string method, Json params = Json::object()) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
}

// Waits for a reader thread's work, without a fixed sleep: polls until `done` or 20 seconds.
template <class F>
bool eventually(F done) {
  // The sleep sits in the loop's step, so the first check comes at once and a true result returns
  // without a pause. After each 5 ms sleep the deadline is looked at before `done` is.
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (done()) return true;
  return false;
}

// Each test gets a server process and a subscriber list of its own. The list is declared first, so
// it is destroyed after the fixture's hold on the server.
struct Fake : ::testing::Test {
  std::shared_ptr<pool::Subscribers> subscribers = std::make_shared<pool::Subscribers>();
  std::shared_ptr<StdioServer> server;

  // A fatal failure here makes GoogleTest skip the test body, so the tests may use `server`
  // without checking it. FAKE_SETTING is read back through the "env" method to show that
  // configured variables reach the program.
  void SetUp() override {
    auto started = StdioServer::spawn(QUORBELIN_FAKE_STDIO_SERVER, {}, {{"FAKE_SETTING", "on"}}, subscribers);
    ASSERT_TRUE(started) << started.error();
    server = *started;
  }
  // Sends one request and blocks for its answer. A failed send, a timeout and a closed channel
  // become error texts, while an answer that did arrive is passed on as it came, whether result or
  // error.
  Reply ask(uint64_t id, std::string method, Json params = Json::object()) {
    auto rx = server->send_request(id, request(id, std::move(method), std::move(params)));
    if (!rx) return fail(rx.error());
    auto got = rx->recv_for(20s);
    if (!got) return fail(got.error() == channel::RecvError::TimedOut ? "timed out" : "disconnected");
    return *got;
  }
};

TEST_F(Fake, AnswersComeAfterTheBannerToTheirOwnWaiters) {
  auto echo = ask(1, "echo", Json{{"x", 1}});
  ASSERT_TRUE(echo) << echo.error();
  // The whole message reaches the waiter, id and version included, not just its result.
  EXPECT_EQ(json::write(*echo), R"({"id":1,"jsonrpc":"2.0","result":{"x":1}})");
  // Ids as strings, negative ids, batches and values that are no object reach nobody.
  auto odd = ask(8, "odd_ids");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->at("result"), "proper");
  EXPECT_EQ(ask(2, "env", Json{{"name", "FAKE_SETTING"}})->at("result"), "on");
  EXPECT_TRUE(server->alive());
}

TEST_F(Fake, NotificationsReachEverySubscriberAndServerRequestsNone) {
  auto [tx1, rx1] = channel::unbounded<Json>();
  auto [tx2, rx2] = channel::unbounded<Json>();
  // This replaces the list through `with`, because the reader thread uses the same one.
  subscribers->with([&](auto& list) { list = {tx1, tx2}; });
  // Waiting for the answer first lets the checks below use try_recv without waiting: what the
  // server sent before it must already be queued.
  ASSERT_EQ(ask(3, "notify")->at("result"), "done");
  for (auto* rx : {&rx1, &rx2}) {
    auto got = rx->try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("method"), "notifications/progress");
    // A second message here would mean that something besides the one notification was passed on.
    EXPECT_FALSE(rx->try_recv());
  }
}

TEST_F(Fake, PingIsAnsweredAndOtherServerRequestsAreRefused) {
  auto asked = ask(4, "ask");
  ASSERT_TRUE(asked) << asked.error();
  // Two plain strings in braces make a JSON array, not a key and value. Each reply repeats the id
  // in its own type, the number 7 and the string "s"; -32601 is JSON-RPC's code for an unknown
  // method.
  EXPECT_EQ(asked->at("result").at("replies"),
            (Json{R"({"id":7,"jsonrpc":"2.0","result":{}})",
                  R"({"error":{"code":-32601,"message":"Not supported"},"id":"s","jsonrpc":"2.0"})"}));
}

TEST_F(Fake, StandardErrorIsDrainedPastLatin1AndItsTailKept) {
  ASSERT_TRUE(ask(5, "stderr"));
  // The answer to request 5 does not tell how far standard error has been read, so the test polls
  // for its last line.
  ASSERT_TRUE(eventually([&] { return server->error_tail().ends_with("\nlast\n"); })) << server->error_tail();
  std::string tail = server->error_tail();
  EXPECT_LE(tail.size(), kTailBytes);
  // A UTF-8 character has at most four bytes, so a cut inside one drops at most three more bytes
  // than the limit asks.
  EXPECT_GE(tail.size(), kTailBytes - 3);
  EXPECT_TRUE(utf8::is_valid(tail));
  // EF BF BD is U+FFFD, the replacement character, standing where the undecodable byte was.
  EXPECT_NE(tail.find("caf\xEF\xBF\xBD au lait\n"), std::string::npos);
  // The reader goes on after the undecodable line, and so does the server.
  EXPECT_TRUE(ask(6, "echo"));
}

TEST(TrimTail, KeepsTheLastBytesCutOnACharacter) {
  // The literal is split because C++ would read the c and d after \xA9 as further hex digits. The
  // six bytes are 61 62 C3 A9 63 64: the last three start at A9, inside the character, so two
  // remain.
  std::string tail = "ab\xC3\xA9" "cd";  // "abécd"
  trim_tail(tail, 3);
  EXPECT_EQ(tail, "cd");  // the cut would split é: it moves past it
  tail = "ab\xC3\xA9" "cd";
  // Four bytes start at C3, the character's first byte, so nothing more is dropped.
  trim_tail(tail, 4);
  EXPECT_EQ(tail, "\xC3\xA9" "cd");
}

TEST_F(Fake, AnOutputLineThatIsNotUtf8IsSkipped) {
  auto [tx, rx] = channel::unbounded<Json>();
  subscribers->with([&](auto& list) { list = {tx}; });
  auto after = ask(9, "not_utf8");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->at("result"), "after");
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(server->alive());
}

TEST_F(Fake, AServerThatExitsFailsItsWaitersAndIsNotAlive) {
  // Sent without `ask`, which would turn the receive error into text; the test needs to tell
  // Disconnected from TimedOut.
  auto rx = server->send_request(10, request(10, "die"));
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->recv_for(20s).error(), channel::RecvError::Disconnected);
  // The waiter may be released a little before the exit shows in alive(), hence the polling.
  EXPECT_TRUE(eventually([&] { return !server->alive(); }));
  auto late = server->send(request(11, "echo"));
  // A send to a server that has ended may still be accepted, so only the wording of a refusal is
  // checked.
  if (!late) {
    EXPECT_TRUE(late.error().starts_with("The MCP server closed: ")) << late.error();
  }
}

TEST_F(Fake, DroppingTheTransportEndsItsWholeProcessGroup) {
  auto pid = ask(12, "grandchild");
  ASSERT_TRUE(pid) << pid.error();
  pid_t grandchild = pid->at("result").get<pid_t>();
  // Signal 0 delivers nothing and only asks whether the process exists.
  ASSERT_EQ(::kill(grandchild, 0), 0);
  // Drops the fixture's reference, which is what should end the group.
  server.reset();
  // The grandchild is not ours to reap: once killed it is gone or a zombie of init's.
  EXPECT_TRUE(eventually([&] {
    if (::kill(grandchild, 0) != 0) return true;
    std::string stat = system::testing::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    return stat.find(") Z ") != std::string::npos;
  }));
}

TEST(StdioSpawn, TheCommandIsTrimmedAndItsStartErrorQuotesItAsGiven) {
  auto subscribers = std::make_shared<pool::Subscribers>();
  auto missing = StdioServer::spawn(" /nonexistent/mcp-server ", {}, {}, subscribers);
  ASSERT_FALSE(missing);
  // Two spaces follow "start": one belongs to the sentence, the other to the command as it was
  // given.
  EXPECT_EQ(missing.error(), "Could not start  /nonexistent/mcp-server : No such file or directory (os error 2)");

  // A configured PATH replaces the login search path.
  system::testing::TempDir bin;
  stdfs::copy_file(QUORBELIN_FAKE_STDIO_SERVER, bin.path() / "fake-mcp");
  // The name has no slash and its folder is known only from the PATH given here, so the start
  // succeeds only if that PATH is searched.
  auto started = StdioServer::spawn(" fake-mcp ", {}, {{"PATH", bin.path().string()}}, subscribers);
  ASSERT_TRUE(started) << started.error();
  auto rx = (*started)->send_request(1, request(1, "env", Json{{"name", "PATH"}}));
  ASSERT_TRUE(rx);
  auto got = rx->recv_for(20s);
  // There are two layers: `got` tells whether something was received, `*got` whether it is an
  // answer or an error.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->at("result"), bin.path().string());
}

}  // namespace
}  // namespace quorbelin::provider::mcp::stdio
