// The OpenCode bridge against the server of the pinned real OpenCode CLI (tests/programs). That
// server is older than the one the bridge is made for: it keeps its password, makes and finds
// sessions and opens its event stream, but answers the routes it lacks (the session's
// permissions among them) with its web page, which the bridge takes as a refusal.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/agent_run.h"
#include "opencode/bridge_support.h"
#include "provider/opencode/bridge/bridge.h"
#include "system/test_env.h"

namespace quorbelin::opencode_testing {
namespace {

namespace bridge = provider::opencode::bridge;
namespace process = system::process;
using agent_testing::Program;
using namespace std::chrono_literals;

// Live processes whose parent is this process: after a bridge has ended, its orphans come here.
std::vector<int> live_children() {
  // Reads the parent of each process from /proc. Finished children are reaped on the way and not
  // counted, so repeated calls see the list shrink to empty as processes end.
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Folders of processes have names made of digits; the rest of /proc is passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // the fields are counted from the last. In "42 (a) b) S 7 ..." the state S is two places after
    // it and the parent 7 starts four places after.
    auto close = text.rfind(')');
    // A process can end between the listing and the read, which leaves the text empty.
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    char state = text[close + 2];
    int ppid = std::atoi(text.c_str() + close + 4);
    if (ppid != ::getpid()) continue;
    // A zombie has already ended. WNOHANG keeps the reaping from blocking.
    if (state == 'Z') {
      ::waitpid(std::stoi(name), nullptr, WNOHANG);
      continue;
    }
    found.push_back(std::stoi(name));
  }
  return found;
}

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = agent_testing::find_program(Program::OpenCode);
    // Without the real program the tests are skipped, not failed; the skip also leaves SetUp
    // before the process is made a subreaper.
    if (!found) GTEST_SKIP() << found.error();
    program_ = *found;
    // Orphans of the bridge are adopted here, so that a server left behind is seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // A request for a new session, as it names no "sessionId". The single rule asks about every
  // action on every resource.
  Json request() const {
    return Json{{"agent", "build"},
                {"bin", program_.string()},
                {"files", Json::array()},
                {"permissions", Json::array({{{"action", "*"}, {"effect", "ask"}, {"resource", "*"}}})},
                {"root", sandbox_.project().string()},
                {"text", "hello"}};
  }

  // Runs the built application as the bridge inside the sandbox, with one request line as its
  // input, and collects what it printed.
  BridgeRun bridge_run(const Json& req) const {
    auto cmd = agent_testing::sandboxed(QUORBELIN_EXECUTABLE, sandbox_, {"--opencode-bridge"});
    for (const char* name : agent_testing::kOpenCodeOffline) cmd.set_env(name, "1");
    auto out = process::run(cmd, {.input = line(req), .timeout = 120s});
    BridgeRun run;
    // When the run itself fails, the code stays -1 and there are no lines, so the callers' checks
    // on the exit code fail.
    if (!out) return run;
    // A bridge that ended without an exit code, as after a signal, also gives -1.
    run.code = out->status.code().value_or(-1);
    run.out = out->out;
    run.err = out->err;
    std::istringstream lines(run.out);
    // A line that is not JSON is kept as a string, so it still counts and the checks on the number
    // of lines notice it.
    for (std::string l; std::getline(lines, l);) run.lines.push_back(json::parse(l).value_or(Json(l)));
    return run;
  }

  // Call this once the bridge has ended. A server it left behind then has this process as its
  // parent and keeps the list from becoming empty; a server still shutting down gets time to
  // finish. Any other child of the test would count too.
  void expect_nothing_left() {
    EXPECT_TRUE(system::testing::eventually([&] { return live_children().empty(); }, system::testing::kStuck, 50ms))
        << "a process of the server outlived the bridge";
  }

  std::filesystem::path program_;
  agent_testing::Sandbox sandbox_;
};

TEST_F(RealServer, ANewSessionIsMadeAndTheTurnStopsAtThePermissions) {
  auto run = bridge_run(request());
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  // The session is announced before the turn fails, so its id is known even though the run ends
  // with code 1.
  ASSERT_EQ(run.lines.size(), 2u) << run.out << run.err;
  EXPECT_EQ(run.lines[0]["type"], "bridge.session");
  std::string session = run.lines[0].value("sessionID", "");
  EXPECT_TRUE(session.starts_with("ses_")) << session;
  EXPECT_EQ(run.lines[1]["type"], "bridge.error");
  std::string message = run.lines[1].value("message", "");
  // The status is 200, so the refusal can be told only from the body, a web page where JSON was
  // expected. The path carries the id taken from the first line.
  EXPECT_TRUE(message.starts_with("OpenCode refused /api/session/" + session + " (200 OK): <!doctype html>"))
      << message;
  expect_nothing_left();
}

TEST_F(RealServer, AnUnknownSessionIsLost) {
  Json req = request();
  // The id has the usual prefix, but this sandbox's server never made such a session.
  req["sessionId"] = "ses_0000000000000000000000000a";
  auto run = bridge_run(req);
  // A lost session is an outcome the bridge reports, not a failure, so it exits with 0.
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  // Comparing the whole output also rules out a session or error line beside it.
  EXPECT_EQ(run.out, "{\"type\":\"bridge.session_lost\"}\n") << run.err;
  expect_nothing_left();
}

TEST_F(RealServer, ItsPasswordIsEnforcedAndItsEventStreamOpens) {
  // This test calls the bridge's code in its own process, so the settings the sandboxed command
  // would get have to go into the test's environment. The names it changes are listed here.
  system::testing::SavedEnv saved{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                  "OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_DEFAULT_PLUGINS",
                                  "OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_LSP_DOWNLOAD"};
  ::setenv("HOME", sandbox_.home().c_str(), 1);
  // These must be set before the server starts, because it takes its environment from this
  // process.
  agent_testing::set_xdg_folders(sandbox_.root());
  agent_testing::set_opencode_offline();

  bridge::Request req;
  req.bin = program_.string();
  req.root = sandbox_.project().string();
  std::string password = bridge::make_password();
  {
    // The inner block ends the server's life before the check for leftover processes; with
    // `server` still in scope that check would find it running.
    auto server = bridge::Server::start(req, password, 60s);
    ASSERT_TRUE(server) << server.error();
    auto api = bridge::Api::make((*server)->address(), password, 30s);
    // A second client of the same address with a freshly made password, so the two differ in
    // nothing else.
    auto stranger = bridge::Api::make((*server)->address(), bridge::make_password(), 30s);
    auto refused = stranger.get("/api/session");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("OpenCode refused /api/session (401 Unauthorized)")) << refused.error();
    auto listed = api.get("/api/session");
    EXPECT_TRUE(listed) << listed.error();

    auto [channel, receiver] = channel::unbounded<bridge::Msg>();
    // The stream opens although no session ses_none was made: opening it depends on the password,
    // not on the session.
    auto opened = bridge::events(api, "ses_none", 0, channel);
    EXPECT_TRUE(opened) << opened.error();
    auto closed = bridge::events(stranger, "ses_none", 0, channel);
    ASSERT_FALSE(closed);
    // The event stream has an error wording of its own, different from the "refused" text of a
    // plain request.
    EXPECT_EQ(closed.error(), "OpenCode's event stream answered 401 Unauthorized");
  }
  expect_nothing_left();
}

}  // namespace
}  // namespace quorbelin::opencode_testing
