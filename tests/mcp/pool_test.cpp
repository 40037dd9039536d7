// The connection pool against scripted servers: tool listing, the names and limits a turn is
// offered, calls with their results, errors, stops, time limits and dead servers.
#include "provider/mcp/pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "harness/tools/describe.h"
#include "logging/core/log.h"
#include "provider/api/test_config.h"
#include "system/test_support.h"

namespace quorbelin::provider::mcp::pool {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using config::McpServer;
using system::testing::eventually;
using system::testing::read_file;
using system::testing::write_file;

// The name is set last, so it wins over a "name" in `extra`.
Json tool(std::string name, Json extra = Json::object()) {
  extra["name"] = std::move(name);
  return extra;
}

// `pool()` outlives a single test, so it is cleared before and after each one; otherwise
// connections and failed entries would leak into the next test.
struct Pool : ::testing::Test {
  system::testing::TempDir scratch;
  // SIGPIPE is ignored so that writing to a scripted server that has exited returns an error
  // instead of ending the test process. The configuration folder is the test's own temporary one,
  // so only the servers a test writes with `serve` or `write_file` exist.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    api::config::testing::start_empty();
    config::CONFIG_DIR.set(scratch.path());
    pool()->clear();
  }
  void TearDown() override { pool()->clear(); }

  // A scripted server `name` configured in the folder; its script gets a log beside it.
  stdfs::path serve(const std::string& name, Json script, McpServer extra = {}) {
    stdfs::path log = scratch.path() / (name + ".log");
    script["log"] = log.string();
    stdfs::path path = scratch.path() / (name + ".script.json");
    write_file(path, script.dump());
    // The command and arguments are always those of the scripted server; the other settings in
    // `extra`, such as `env` or `disabled_tools`, are kept. Nothing is started here: the file only
    // takes effect when the pool next reads it.
    extra.command = QUORBELIN_SCRIPTED_SERVER;
    extra.args = {path.string()};
    write_file(config::file(name), config::file_text(extra));
    return log;
  }
  // Returns the logged messages with this method, in the order the server logged them. Lines that
  // are not JSON objects, such as "start", are skipped, and a log that does not exist yet counts
  // as empty, so this can be polled.
  static std::vector<Json> received(const stdfs::path& log, std::string_view method) {
    std::vector<Json> found;
    std::istringstream lines(stdfs::exists(log) ? read_file(log) : "");
    for (std::string line; std::getline(lines, line);) {
      Json message = Json::parse(line, nullptr, false);
      if (message.is_object() && message.value("method", "") == method) found.push_back(message);
    }
    return found;
  }
  // Each "start" line stands for one run of the server, so the count shows whether the pool kept a
  // connection or made a new one.
  static size_t starts(const stdfs::path& log) {
    std::istringstream lines(stdfs::exists(log) ? read_file(log) : "");
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line == "start";
    return n;
  }
  static std::vector<std::string> names(const std::vector<config::TurnTool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  }
};

// The stop check for calls that nobody stops: it returns false whenever `call` asks.
const std::function<bool()> kGoing = [] { return false; };

TEST(Clean, KeepsLettersDigitsAndDashesOnly) {
  EXPECT_EQ(clean("docs.site"), "docs_site");
  EXPECT_EQ(clean("read page"), "read_page");
  EXPECT_EQ(clean("a_b"), "a_b");
  EXPECT_EQ(clean("c-d/e"), "c-d_e");
  EXPECT_EQ(clean("caf\xC3\xA9"), "caf_");  // one accented letter, one underscore
  // The replacement counts characters, not bytes: these four bytes are one character and give one
  // underscore.
  EXPECT_EQ(clean("\xF0\x9F\x98\x80x"), "_x");
}

TEST(ResultText, FollowsTheContentRules) {
  struct Case {
    const char* result;
    const char* text;
    bool error = false;
  };
  const Case cases[] = {
      {R"({"content":[],"structuredContent":{"n":1}})", R"({"n":1})"},
      {R"({"content":[{"type":"text","text":"x"},{"type":"image","data":"AA=="}]})", "x\n(image content left out)"},
      {R"({"content":[{"type":"resource","resource":{"uri":"f://a","text":"body"}},{"type":"resource","resource":{"uri":"f://b"}}]})",
       "body\n(resource f://b)"},
      {R"({"content":[{"type":"resource_link","uri":"f://c"},{"type":7},{"type":"text"}]})", "(resource f://c)\n\n"},
      {R"({"content":[{"type":"text","text":"boom"}],"isError":true})", "boom", true},
      {R"({"content":[{"type":"text","text":"fine"}],"isError":"true"})", "fine"},
      {R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"n":1}})", "t"},
      {R"({"structuredContent":null})", ""},
  };
  for (const auto& c : cases) {
    auto got = result_text(Json::parse(c.result));
    // An error result carries its text on the error side, so `has_value` is the opposite of the
    // case's `error`.
    ASSERT_EQ(got.has_value(), !c.error) << c.result;
    EXPECT_EQ(got ? *got : got.error(), c.text) << c.result;
  }
}

// "read page" and "read.page" both become `read_page`, and the first listed keeps the name. The
// entry whose name is the number 5 is dropped. An empty `nextCursor` still leads to the second
// page, while null ends the listing. A null input schema is replaced by an empty object schema,
// and `$schema` is removed from a given one.
TEST_F(Pool, ListsEveryPageAndOffersTheToolsUnderCleanNamesWithinTheBudget) {
  std::string long_tool(70, 't');
  serve("docs.site",
        {{"pages",
          {{{"tools",
             {tool("read page", {{"description", "Reads"},
                                 {"inputSchema", {{"$schema", "x"}, {"type", "object"}}},
                                 {"annotations", {{"readOnlyHint", true}}}}),
              tool("read.page"), {{"name", 5}}, tool("write", {{"annotations", {{"readOnlyHint", "true"}}}})}},
            {"nextCursor", ""}},
           {{"tools", {tool(long_tool, {{"inputSchema", nullptr}}), tool(long_tool + "x", {{"inputSchema", Json::array()}})}},
            {"nextCursor", nullptr}}}}});
  serve("a_b", {{"pages", {{{"tools", {tool("c-d"), tool("hidden")}}}}}},
        McpServer{.disabled_tools = {"hidden"}});
  auto live = live_servers();
  ASSERT_EQ(live.size(), 2u);

  auto tools = turn_tools(false);
  EXPECT_EQ(names(tools), (std::vector<std::string>{"mcp__a_b__c-d", "mcp__docs_site__read_page",
                                                    "mcp__docs_site__write", "mcp__docs_site__" + long_tool.substr(0, 48)}));
  // The prefix `mcp__docs_site__` takes 16 characters, which leaves 48 of the 70 t's within a
  // limit of 64. The second long tool differs only after the cut, so it falls on the same name and
  // is not offered.
  EXPECT_EQ(tools.back().name.size(), 64u);
  EXPECT_EQ(tools[1].server, "docs.site");
  EXPECT_EQ(tools[1].tool, "read page");
  EXPECT_EQ(tools[1].description, "Reads");
  EXPECT_EQ(tools[1].parameters, (Json{{"type", "object"}}));
  EXPECT_TRUE(tools[1].read_only);
  EXPECT_EQ(tools.back().parameters, (Json{{"type", "object"}, {"properties", Json::object()}}));

  // With true only read-only tools are offered. The hint on "write" is the string "true", not the
  // boolean, so that tool is left out.
  EXPECT_EQ(names(turn_tools(true)), (std::vector<std::string>{"mcp__docs_site__read_page"}));

  // Turning a tool off takes effect at once and keeps the connection.
  auto before = pool()->at("a_b");
  write_file(config::file("a_b"), config::file_text(McpServer{.command = QUORBELIN_SCRIPTED_SERVER,
                                                              .args = {(scratch.path() / "a_b.script.json").string()},
                                                              .disabled_tools = {"hidden", "c-d"}}));
  // Four tools less "c-d" makes three, with no `live_servers` pass between the write and this
  // call.
  EXPECT_EQ(turn_tools(false).size(), 3u);
  EXPECT_EQ(pool()->at("a_b"), before);
  EXPECT_EQ(starts(scratch.path() / "a_b.log"), 1u);
}

TEST_F(Pool, CutsTheListToTheBudgetInServerThenListingOrder) {
  size_t budget = tool_budget();
  // A turn has 128 tools in all, and the built-in ones are counted first: with 28 of those, for
  // example, 100 places would be left for MCP tools.
  ASSERT_EQ(budget, 128 - harness::tools::describe::definitions(false).size());
  Json many = Json::array();
  // Server "a" takes all places but one, so "b" gets its first tool in and its second is cut.
  for (size_t i = 0; i < budget - 1; ++i) many.push_back(tool("t" + std::to_string(i)));
  serve("a", {{"pages", {{{"tools", many}}}}});
  serve("b", {{"pages", {{{"tools", {tool("first"), tool("second")}}}}}});
  live_servers();
  auto tools = turn_tools(false);
  ASSERT_EQ(tools.size(), budget);
  EXPECT_EQ(tools.back().name, "mcp__b__first");
  EXPECT_EQ(tool_budget(), budget);
}

// The second page of "again" returns the cursor "x" that led to it. The listing stops there and
// keeps the tools of both pages, so the server counts as live.
TEST_F(Pool, ARepeatedCursorEndsTheListingAndEndlessPagingFailsItsEntry) {
  serve("again", {{"pages", {{{"tools", {tool("a")}}, {"nextCursor", "x"}}, {{"tools", {tool("b")}}, {"nextCursor", "x"}}}}});
  serve("endless", {{"pageForever", true}});
  // Without a short limit the endless listing would run for the normal 300 s. The value is shared
  // with later tests, so it is put back before the first ASSERT, which could leave the test early.
  attempt_limit_s = 1;
  auto live = live_servers();
  attempt_limit_s = 300;
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].first, "again");
  EXPECT_EQ(live[0].second->tool_infos(), (std::vector<config::ToolInfo>{{"a", ""}, {"b", ""}}));
  // The entry keeps the error of its failed listing, and a later call answers with it.
  auto failed = call("endless", "x", Json::object(), kGoing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The MCP server was still listing its tools after 1 s");
}

// Each server delays its start by 2 s, so one after another they would need at least 6 s, while
// together they need little more than 2. The limit of 5 s tells the two apart and leaves room for
// a slow machine.
TEST_F(Pool, ConnectsSlowServersInParallel) {
  for (const char* name : {"s1", "s2", "s3"}) serve(name, {{"initDelayMs", 2000}});
  auto began = std::chrono::steady_clock::now();
  auto live = live_servers();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(live.size(), 3u);
  EXPECT_LT(took, 5s) << "the servers were connected one after another";
}

// The two kinds of failure are treated differently. An entry that failed to connect is left alone
// by later passes until `drop` removes it, while one that connected and then exited is started
// again by the next pass.
TEST_F(Pool, AFailedEntryStaysFailedUntilRestartedAndADeadOneIsMadeAgain) {
  auto broken = serve("broken", {{"initError", {{"code", 1}, {"message", "no way"}}}});
  auto dying = serve("dying", {{"tools", {{"die", {{"exit", true}}}}}});
  live_servers();
  auto first = call("broken", "x", Json::object(), kGoing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "no way");
  EXPECT_TRUE(turn_tools(false).empty());
  live_servers();
  EXPECT_EQ(starts(broken), 1u) << "a failed entry was started again";
  drop("broken");  // what a restart does
  live_servers();
  EXPECT_EQ(starts(broken), 2u);

  auto died = call("dying", "die", Json::object(), kGoing);
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "The MCP server exited");
  // The server logged the call before it exited, so the tool may have had its effect, and sending
  // it again could repeat that.
  EXPECT_EQ(received(dying, "tools/call").size(), 1u) << "a tool that may have run was sent again";
  // The call to `live_servers` is part of the condition because the pass is what makes the new
  // connection.
  ASSERT_TRUE(eventually([&] { return !live_servers().empty() && starts(dying) == 2; }));
}

// The counterpart of the dying server above: the first run closes its input, so the call cannot
// have been received and sending it again is harmless. Two starts but a single logged call show
// that only the second run got it.
TEST_F(Pool, ACallThatNeverReachedTheServerIsSentOnceMoreOnANewConnection) {
  auto log = serve("once", {{"closeInputOnce", true}, {"tools", {{"echo", {{"result", {{"content", {{{"type", "text"}, {"text", "hi"}}}}}}}}}}});
  live_servers();
  auto got = call("once", "echo", Json::object(), kGoing);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "hi");
  EXPECT_EQ(starts(log), 2u);
  EXPECT_EQ(received(log, "tools/call").size(), 1u);
}

// An error object gives its message, and an error that is no object, such as 5, gives its JSON
// text. A server that is turned off and one that was never configured get the same sentence.
TEST_F(Pool, ErrorsOfTheServerAndOfTheConfiguration) {
  serve("errs", {{"tools", {{"bad", {{"error", {{"code", -1}, {"message", "bad"}}}}}, {"five", {{"error", 5}}}}}});
  serve("off", {}, McpServer{.disabled = true});
  live_servers();
  EXPECT_EQ(call("errs", "bad", Json::object(), kGoing).error(), "bad");
  EXPECT_EQ(call("errs", "five", Json::object(), kGoing).error(), "5");
  EXPECT_EQ(call("off", "x", Json::object(), kGoing).error(), "The MCP server off is not running");
  EXPECT_EQ(call("nowhere", "x", Json::object(), kGoing).error(), "The MCP server nowhere is not running");
  // Written after the first pass, so another one is needed to take it up. The entry then fails
  // because there is neither a command nor a URL to connect with.
  write_file(config::file("empty"), "{}");
  live_servers();
  EXPECT_EQ(call("empty", "x", Json::object(), kGoing).error(), "No command or URL");
}

TEST_F(Pool, AStopOrTheTimeLimitCancelsTheCallUpstream) {
  auto log = serve("slow", {{"tools", {{"hang", {{"hang", true}}}}}});
  live_servers();
  // Made after the connection is up, so that only the waiting inside the calls depends on the
  // manual clock.
  clock::testing::Manual time;

  std::atomic<bool> stop{false};
  // `call` blocks until the tool ends, so it runs on another thread while this one moves the
  // clock.
  auto stopped = std::async(std::launch::async, [&] { return call("slow", "hang", Json::object(), [&] { return stop.load(); }); });
  // The clock may be advanced only once the call is asleep on it; advancing earlier would pass
  // before the wait began and leave the call hanging.
  ASSERT_TRUE(time.wait_for_sleepers(1));
  stop = true;
  time.advance(200ms);
  auto got = stopped.get();
  EXPECT_EQ(got.error(), "The turn was stopped");

  auto timed = std::async(std::launch::async, [&] { return call("slow", "hang", Json::object(), kGoing); });
  ASSERT_TRUE(time.wait_for_sleepers(1));
  // Reaches the limit of 600 s at once, without any real waiting.
  time.advance(600s);
  EXPECT_EQ(timed.get().error(), "The MCP server did not answer in 600 s");

  // The calls return without waiting for the server to log the cancellations, so the log is polled
  // until both are there.
  ASSERT_TRUE(eventually([&] { return received(log, "notifications/cancelled").size() == 2; }));
  auto calls = received(log, "tools/call");
  auto cancels = received(log, "notifications/cancelled");
  ASSERT_EQ(calls.size(), 2u);
  // Each cancellation names the id of its own `tools/call`. For the time limit the reason sent to
  // the server is "Timed out", which is not the sentence the caller gets.
  EXPECT_EQ(cancels[0]["params"], (Json{{"requestId", calls[0]["id"]}, {"reason", "The turn was stopped"}}));
  EXPECT_EQ(cancels[1]["params"], (Json{{"requestId", calls[1]["id"]}, {"reason", "Timed out"}}));
}

TEST_F(Pool, ABusyEntryIsSkippedWhileItConnects) {
  serve("quick", {{"pages", {{{"tools", {tool("t")}}}}}});
  serve("slow", {{"initDelayMs", 3000}, {"pages", {{{"tools", {tool("u")}}}}}});
  live_servers();
  // Dropping the entry makes the next pass connect it again, which takes 3 s and leaves time to
  // look at the pool meanwhile.
  drop("slow");
  auto pass = std::async(std::launch::async, [] { return live_servers(); });
  // The entry is being connected when its mutex cannot be taken. An attempt that succeeds is
  // undone as the lambda returns, so this polling does not hold the lock against the pass.
  ASSERT_TRUE(eventually([&] {
    auto map = pool();
    auto it = map->find("slow");
    if (it == map->end()) return false;
    std::unique_lock lock(it->second->mutex, std::try_to_lock);
    return !lock.owns_lock();
  }));
  // Only the tools of "quick" are offered while the other entry is locked; once the pass has
  // finished, both are.
  EXPECT_EQ(names(turn_tools(false)), (std::vector<std::string>{"mcp__quick__t"}));
  pass.get();
  EXPECT_EQ(turn_tools(false).size(), 2u);
}

}  // namespace
}  // namespace quorbelin::provider::mcp::pool

namespace quorbelin::provider::mcp::config {
namespace {

// Whether a server is on, which tools are off and whether it is shared do not change how it is
// connected, so they leave the identity as it is. Spaces around the command are trimmed first, but
// a space in the URL does count.
TEST(Identity, FingerprintsTheConnectionSettingsOnly) {
  EXPECT_EQ(identity(McpServer{.command = "npx", .args = {"-y", "srv"}}), "59f375737005474f");
  EXPECT_EQ(identity(McpServer{.command = "  npx\t", .args = {"-y", "srv"}}), "59f375737005474f");
  EXPECT_EQ(identity(McpServer{.command = "npx", .args = {"-y", "srv"}, .disabled = true, .disabled_tools = {"t"},
                               .share = true}),
            "59f375737005474f");
  EXPECT_NE(identity(McpServer{.url = "http://h"}), identity(McpServer{.url = " http://h"}));
  EXPECT_EQ(fingerprint(""), "cbf29ce484222325");
  // The length is fixed at 16 hex digits, so a small value must be padded with zeros. About one
  // value in sixteen starts with a zero, hence the many inputs.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(fingerprint(std::to_string(i)).size(), 16u);
}

}  // namespace
}  // namespace quorbelin::provider::mcp::config

namespace quorbelin::provider::mcp::pool {
namespace {

using config::list;

// Makes views easy to find by name. If two had the same name, `emplace` would keep the first, and
// looking up a missing name with `[]` gives an empty view, which then fails the comparison.
std::map<std::string, config::ServerView> by_name(const std::vector<config::ServerView>& views) {
  std::map<std::string, config::ServerView> out;
  for (const auto& view : views) out.emplace(view.name, view);
  return out;
}

TEST_F(Pool, TheListShowsEveryStateAndNoSecret) {
  EXPECT_TRUE(list().empty());
  serve("ready", {{"pages", {{{"tools", {tool("t", {{"description", "Does"}})}}}}}},
        McpServer{.env = {{"TOKEN", "tok-secret"}}});
  serve("broken", {{"initError", {{"code", 1}, {"message", "no way"}}}});
  serve("dies", {{"tools", {{"die", {{"exit", true}}}}}});
  serve("slow", {{"initDelayMs", 3000}});
  serve("off", {}, McpServer{.disabled = true});

  // Nothing is in the pool yet: everything enabled is "starting", and one pass catches up.
  auto first = by_name(list());
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(first["ready"].status, "starting");
  EXPECT_EQ(first["off"].status, "off");
  // Listing does not wait for the servers, so the test asks again until the pass it started in the
  // background has connected this one.
  ASSERT_TRUE(eventually([&] { return by_name(list())["ready"].status == "ready"; }));
  (void)call("dies", "die", Json::object(), kGoing);
  ASSERT_TRUE(eventually([&] { return by_name(list())["dies"].status == "error"; }));

  auto views = by_name(list());
  EXPECT_EQ(views["ready"].tools, (std::vector<config::ToolInfo>{{"t", "Does"}}));
  // The variable's name stays visible and its value is blanked.
  EXPECT_EQ(views["ready"].server.env, (config::StringMap{{"TOKEN", ""}}));
  // The identity comes from the real settings, not from the blanked ones in the view, so it still
  // matches the one computed from the file.
  EXPECT_EQ(views["ready"].identity, config::identity(config::resolved("ready", config::read_config()["ready"])));
  EXPECT_EQ(views["ready"].file, config::file("ready").string());
  EXPECT_EQ(views["broken"].status, "error");
  EXPECT_EQ(views["broken"].error, "no way");
  EXPECT_EQ(views["dies"].error, "The server exited");
  EXPECT_TRUE(views["dies"].tools.empty());
  EXPECT_EQ(views["slow"].status, "starting") << "a server being connected is not waited for";
  EXPECT_EQ(views["off"].error, std::nullopt);
  // Searches the whole JSON of each view, so the value would be found in any field, not just in
  // `env`.
  for (const auto& [name, view] : views)
    EXPECT_EQ(json::write(config::view_json(view)).find("tok-secret"), std::string::npos);

  // An entry whose lock another thread holds (a connection attempt under way) is not waited for.
  {
    auto entry = pool()->at("ready");
    // The mutex is held by the very thread that calls `list`, so a listing that waited for it
    // would never return.
    std::lock_guard busy(entry->mutex);
    auto held = by_name(list())["ready"];
    EXPECT_EQ(held.status, "starting");
    EXPECT_TRUE(held.tools.empty());
  }
  EXPECT_EQ(by_name(list())["ready"].status, "ready");

  // A changed command makes the running entry stale: "starting" until the pool has caught up.
  write_file(config::file("ready"), config::file_text(McpServer{.command = QUORBELIN_SCRIPTED_SERVER,
                                                                .args = {(scratch.path() / "ready.script.json").string(), "x"}}));
  // The added argument "x" is enough to change the identity, although the command is the same.
  EXPECT_EQ(by_name(list())["ready"].status, "starting");
}

// Two enabled servers are missing from the pool at the first listing, yet only one pass may start.
// "off" must not count as missing, or each listing would start another.
TEST_F(Pool, OneListingStartsOneCatchUpPassWhateverIsMissing) {
  serve("a", {});
  serve("b", {});
  serve("off", {}, McpServer{.disabled = true});
  logging::set_max_level(logging::LogLevel::Debug);
  system::testing::capture_logs();
  // Passes are counted by the message they log, so this text has to match the one in the pool
  // exactly. The level is set to Debug and the capture started before the first listing.
  auto passes = [] {
    size_t n = 0;
    for (const auto& line : system::testing::captured_logs())
      n += line.message == "catching up with the MCP server files";
    return n;
  };
  (void)list();
  EXPECT_EQ(passes(), 1u) << "one pass per missing server";
  // Two entries, since the disabled server is not taken up. Listing again before both are there
  // could rightly start a second pass.
  ASSERT_TRUE(eventually([&] { return pool()->size() == 2; }));
  (void)list();
  EXPECT_EQ(passes(), 1u) << "a server the pool has taken up started another pass";
}

}  // namespace
}  // namespace quorbelin::provider::mcp::pool
