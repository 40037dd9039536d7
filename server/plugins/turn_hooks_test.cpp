/*
 * Runs real shell hooks against throw-away folders and checks what they leave behind. Tests of
 * plug-in selection and order write hooks.json manifests through Fixture and call run_hooks; those
 * about time limits and process clean-up call run_command directly, with no manifest. Hooks report
 * through files in the project folder, which is their working folder, so a test reads or looks for
 * a file once the blocking call has returned.
 */
#include "plugins/turn_hooks.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/codec.h"
#include "plugins/testing.h"
#include "system/environment.h"
#include "system/test_support.h"

namespace quorbelin::plugins::turn_hooks {
namespace {

using system::testing::captured_logs;
using system::testing::eventually;
using system::testing::TempDir;
using system::testing::write_file;
using testing::gone;
using testing::pid_in;
using types::HookEvent;

// A plug-ins folder and a project folder; each plug-in gets one hooks.json.
struct Fixture {
  TempDir dir;
  settings::Settings settings;
  // Must stay below `dir`: members are initialised in declaration order and this one is built from
  // `dir`.
  std::filesystem::path project = dir / "project";
  Fixture() {
    settings.plugins_dir = (dir / "plugins").string();
    std::filesystem::create_directories(project);
  }
  // `hooks` is pasted in as raw JSON, so it must be a complete object keyed by event. The id
  // doubles as folder name and manifest name, and a second call with the same id gives that
  // plug-in a new manifest.
  void plugin(std::string_view id, std::string_view hooks) {
    write_file(dir / "plugins" / id / "hooks.json", fmt::format(R"({{"name":"{}","hooks":{}}})", id, hooks));
  }
  HookContext context(HookEvent event, std::optional<std::string> status = std::nullopt) const {
    return HookContext{event, "thread-1", project.string(), "codex", std::move(status)};
  }
};

// The JSON value of one event: a list with one group holding one command handler. Going through
// the JSON writer escapes quotes and backslashes in the script, which plain formatting into the
// manifest would not.
std::string command(std::string_view script, int timeout = 60) {
  Json handler{{"type", "command"}, {"command", script}, {"timeoutSec", timeout}};
  return json::write(Json::array({Json{{"hooks", Json::array({handler})}}}));
}

TEST(TurnHooks, TellTheHookItsEventInTheEnvironment) {
  Fixture f;
  // "Stop" here and "sessionEnd" below use the two spellings an event name has; both must be
  // found. Sorting makes the order of the variables predictable, and `pwd` is appended after it to
  // stay the last line.
  f.plugin("env", fmt::format(R"({{"Stop":{}}})", command("env | grep -E '^QUORBELIN_(AGENT|CWD|EVENT|STATUS|THREAD)=' | sort > env.txt; pwd >> env.txt")));
  EXPECT_TRUE(run_hooks(f.settings, f.context(HookEvent::Stop)).empty());
  std::string canonical = std::filesystem::canonical(f.project).string();
  // A turn without a status still gets QUORBELIN_STATUS, set to nothing. The variable holds the
  // folder as given, while `pwd` is compared with the canonical path, which differs when the
  // temporary folder lies behind a symbolic link.
  EXPECT_EQ(system::testing::read_file(f.project / "env.txt"),
            fmt::format("QUORBELIN_AGENT=codex\nQUORBELIN_CWD={}\nQUORBELIN_EVENT=stop\nQUORBELIN_STATUS=\n"
                        "QUORBELIN_THREAD=thread-1\n{}\n",
                        f.project.string(), canonical));
  f.plugin("env", fmt::format(R"({{"sessionEnd":{}}})", command("echo $QUORBELIN_STATUS > status.txt")));
  EXPECT_TRUE(run_hooks(f.settings, f.context(HookEvent::SessionEnd, "complete")).empty());
  EXPECT_EQ(system::testing::read_file(f.project / "status.txt"), "complete\n");
}

TEST(TurnHooks, ReturnOneSentencePerFailureInPluginOrder) {
  system::testing::capture_logs();
  Fixture f;
  // Created before a-first but expected after it, so creation order does not decide. What the hook
  // wrote to stderr becomes its failure text with the outer white space trimmed; a-first writes
  // nothing and gets the general sentence.
  f.plugin("b-second", fmt::format(R"({{"stop":{}}})", command("printf '  \t padded words  \\n' >&2; exit 2")));
  f.plugin("a-first", fmt::format(R"({{"stop":{}}})", command("exit 1")));
  // The failing sessionEnd hook would add a third sentence if hooks of another event ran too.
  f.plugin("c-fine", fmt::format(R"({{"stop":{},"sessionEnd":{}}})", command("echo '  all done  '"), command("exit 1")));
  EXPECT_EQ(run_hooks(f.settings, f.context(HookEvent::Stop)),
            (std::vector<std::string>{"a-first: exited with an error", "b-second: padded words"}));
  std::vector<std::string> info;
  for (const auto& line : captured_logs())
    if (line.target == "quorbelin_server::plugins::turn_hooks") info.push_back(fmt::format("{}: {}", json::json_name(line.level), line.message));
  EXPECT_EQ(info, std::vector<std::string>{"info: plugin hook stop: all done"});
}

TEST(TurnHooks, RunOnlyEnabledCommandHooksOfTheEvent) {
  Fixture f;
  auto marker = [](std::string_view name) { return command(fmt::format("touch {}", name)); };
  // The stop handler has no "type" and still runs as a command. The sessionEnd handlers are of
  // other kinds, and must be passed over without being reported as failures.
  f.plugin("on", fmt::format(R"({{"stop":[{{"matcher":"Nothing","hooks":[{{"command":"touch matched"}}]}}],
      "interrupt":{},"sessionEnd":[{{"hooks":[{{"type":"builtin","name":"boundedWaits"}},{{"type":"mcpTool","server":"s"}}]}}]}})",
                             marker("interrupted")));
  f.plugin("off", fmt::format(R"({{"stop":{}}})", marker("disabled")));
  f.settings.disabled_plugins = {"off"};
  EXPECT_TRUE(run_hooks(f.settings, f.context(HookEvent::Stop)).empty());
  EXPECT_TRUE(run_hooks(f.settings, f.context(HookEvent::SessionEnd)).empty());
  EXPECT_TRUE(std::filesystem::exists(f.project / "matched")) << "a matcher does not hold back a turn event's hook";
  EXPECT_FALSE(std::filesystem::exists(f.project / "disabled"));
  EXPECT_FALSE(std::filesystem::exists(f.project / "interrupted"));
  // A plug-ins folder that does not exist means no hooks, not a failure.
  f.settings.plugins_dir = (f.dir / "none").string();
  EXPECT_TRUE(run_hooks(f.settings, f.context(HookEvent::Stop)).empty());
}

TEST(TurnHooks, StopAHookAtItsLimitWithWhatItStarted) {
  Fixture f;
  // The person's login environment is read once a process, by their own shell's profile, which can
  // take seconds on a busy machine; the time measured is the hook's alone.
  (void)system::environment::login_env();
  auto start = std::chrono::steady_clock::now();
  // The shell would last 60 seconds and its background child 300, so returning within 10 shows
  // that the 1 second limit ended the wait.
  auto failure = run_command("sleep 300 & echo $! > pid; sleep 60", 1, f.context(HookEvent::UserPromptSubmit));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failure, "ran past 1s and was stopped");
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(10));
  pid_t child = pid_in(f.project / "pid");
  // Polled, because the child may take a moment to disappear after run_command has returned.
  EXPECT_TRUE(eventually([&] { return gone(child); })) << "the hook's child was left running";
}

TEST(TurnHooks, StopWhatAFinishedHookLeftRunning) {
  Fixture f;
  // The shell exits successfully at once, so there is no failure to return, yet the sleep it left
  // in the background must still be ended.
  EXPECT_EQ(run_command("sleep 300 & echo $! > pid", 60, f.context(HookEvent::Stop)), std::nullopt);
  pid_t child = pid_in(f.project / "pid");
  EXPECT_TRUE(eventually([&] { return gone(child); })) << "the hook's background child was left running";
}

TEST(TurnHooks, DoNotWaitForADaemonThatHoldsTheOutput) {
  Fixture f;
  // The person's login environment is read once a process, by their own shell's profile, which can
  // take seconds on a busy machine; the time measured is the hook's alone.
  (void)system::environment::login_env();
  auto start = std::chrono::steady_clock::now();
  // `setsid` moves the daemon to a session of its own, and it keeps the hook's output open. `exec`
  // keeps the process id just written, and the loop holds the hook back until the pid file has
  // content.
  auto failure = run_command("setsid sh -c 'echo $$ > pid; exec sleep 600' & while [ ! -s pid ]; do sleep 0.01; done",
                             60, f.context(HookEvent::SessionEnd));
  auto took = std::chrono::steady_clock::now() - start;
  pid_t daemon = pid_in(f.project / "pid");
  // Has to be checked before the kill below, which ends the daemon so that it does not outlive the
  // test.
  EXPECT_FALSE(gone(daemon)) << "the daemon should have outlived the stop, or the test shows nothing";
  ::kill(daemon, SIGKILL);
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_LT(took, std::chrono::seconds(10)) << "the turn waited for the daemon";
}

TEST(TurnHooks, AHookThatCannotStartSaysSo) {
  Fixture f;
  HookContext context = f.context(HookEvent::Stop);
  // A working folder that does not exist makes the start itself fail, although the command `true`
  // would succeed.
  context.cwd = (f.dir / "missing").string();
  auto failure = run_command("true", 5, context);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("did not start: ")) << *failure;
}

}  // namespace
}  // namespace quorbelin::plugins::turn_hooks
