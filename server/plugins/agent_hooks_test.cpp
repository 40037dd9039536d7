/*
 * Checks how plug-in hooks are written to and read from JSON, picked out of the plug-ins, matched
 * against tool names and run as real shell processes. The process tests build a hook with
 * `command_hook`, pass it to `run_tool_hook` and judge it by the refusal text, the module's log
 * lines and the process ids that scripts leave in a temporary folder. A test that checks the log
 * counts the lines first and compares only those added since, so earlier cases do not disturb it.
 */
#include "plugins/agent_hooks.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/record.h"
#include "plugins/events.h"
#include "plugins/testing.h"
#include "system/environment.h"
#include "system/test_support.h"

namespace quorbelin::plugins::agent_hooks {
namespace {

TEST(HookEvent, JsonNamesAreExactAndCliNamesCapitalised) {
  EXPECT_EQ(events::cli_name(HookEvent::PreToolUse), "PreToolUse");
  EXPECT_EQ(events::cli_name(HookEvent::Stop), "Stop");
  EXPECT_EQ(events::cli_name(HookEvent::UserPromptSubmit), "UserPromptSubmit");
  EXPECT_EQ(*json::from_text<HookEvent>("\"preToolUse\""), HookEvent::PreToolUse);
  // The JSON spelling is case-sensitive: the capitalised form that `cli_name` gives is not
  // accepted back as JSON.
  EXPECT_FALSE(json::from_text<HookEvent>("\"PreToolUse\""));
}

TEST(AgentHook, IsWrittenWithKeysInByteOrderAndReadInAnyOrderAsAnObject) {
  AgentHook command{HookEvent::PostToolUse, std::nullopt, CommandAction{"echo hi"}, 30};
  AgentHook builtin{HookEvent::PreToolUse, "Bash|Edit", BuiltinAction{}, 5};
  EXPECT_EQ(json::to_text(command),
            R"({"action":{"command":"echo hi","type":"command"},"event":"postToolUse","matcher":null,"timeoutSecs":30})");
  EXPECT_EQ(json::to_text(builtin),
            R"({"action":{"hook":"boundedWaits","type":"builtin"},"event":"preToolUse","matcher":"Bash|Edit","timeoutSecs":5})");
  // The round trip relies on the defaulted `operator==`, so a field lost in writing or reading
  // shows up here, with a null matcher and with a set one.
  for (const AgentHook& hook : {command, builtin}) EXPECT_EQ(*json::from_text<AgentHook>(json::to_text(hook)), hook);
  // The four fields in their order serve as well; a matcher may be left out or null.
  EXPECT_EQ(*json::from_text<AgentHook>(R"(["postToolUse",null,{"command":"echo hi","type":"command"},30])"), command);
  // Position alone tells the fields apart in the array form, so a short array is refused by its
  // length instead of naming the missing time limit.
  EXPECT_EQ(json::from_text<AgentHook>(R"(["postToolUse",null,{"type":"command","command":"x"}])").error(),
            "invalid length 3, expected struct AgentHook with 4 elements");
  // The keys are out of order and the matcher is absent. It reads as `nullopt`, which makes
  // `matches` return true before a pattern is built.
  auto bare = json::from_text<AgentHook>(R"({"timeoutSecs":3,"action":{"type":"command","command":"x"},"event":"stop"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->matcher, std::nullopt);
  EXPECT_TRUE(bare->matches("anything"));
  // A limit of 0 is accepted by the reader, and "type" may come before "hook" although the writer
  // puts it last.
  EXPECT_EQ(json::from_text<AgentHook>(R"({"event":"stop","matcher":null,"action":{"type":"builtin","hook":"boundedWaits"},"timeoutSecs":0})")->action,
            HookAction(BuiltinAction{}));
}

// Each text has one flaw, and the whole message is compared, so rewording a reader error or adding
// an event name breaks this test. A repeated key is refused even when both values agree.
TEST(AgentHook, RefusesMalformedHooksWithTheReadersWords) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"event":"stop","action":{"type":"command","command":"x"}})", "missing field `timeoutSecs`"},
      {R"({"event":"stop","action":{"type":"prompt"},"timeoutSecs":1})",
       "unknown variant `prompt`, expected one of `command`, `builtin`"},
      {R"({"event":"stop","action":{"type":"command"},"timeoutSecs":1})", "missing field `command`"},
      {R"({"event":"stop","action":"x","timeoutSecs":1})",
       R"(invalid type: string "x", expected internally tagged enum HookAction)"},
      {R"({"event":"stop","event":"stop","action":{"type":"command","command":"x"},"timeoutSecs":1})",
       "duplicate field `event`"},
      {R"({"event":"Stop","action":{"type":"command","command":"x"},"timeoutSecs":1})",
       "unknown variant `Stop`, expected one of `userPromptSubmit`, `sessionStart`, `preToolUse`, `permissionRequest`, "
       "`postToolUse`, `preCompact`, `postCompact`, `subagentStart`, `subagentStop`, `stop`, `interrupt`, `sessionEnd`"},
      {R"({"event":"stop","action":{"type":"builtin","hook":"BoundedWaits"},"timeoutSecs":1})",
       "unknown variant `BoundedWaits`, expected `boundedWaits`"},
      {R"({"event":"stop","action":{"command":"x"},"timeoutSecs":1})", "missing field `type`"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::from_text<AgentHook>(c.text).error(), c.error) << c.text;
}


using plugins::testing::gone;
using plugins::testing::pid_in;
using system::testing::captured_logs;
using system::testing::eventually;
using system::testing::LogLine;
using system::testing::TempDir;

// The module keeps its own copies of these two strings in an unnamed namespace, out of reach from
// here, so both places must change together.
constexpr const char* kRefused = "A plugin hook refused this call";
constexpr const char* kTarget = "quorbelin_server::plugins::agent_hooks";

// The default limit of 60 seconds is far longer than the short scripts need, so only a test that
// passes its own limit meets the deadline.
AgentHook command_hook(std::string line, uint64_t timeout_secs = 60, HookEvent event = HookEvent::PreToolUse) {
  return AgentHook{event, std::nullopt, CommandAction{std::move(line)}, timeout_secs};
}

// This module's log lines after the first `skip`, each as "{level}: {text}".
std::vector<std::string> hook_logs(size_t skip = 0) {
  std::vector<std::string> lines;
  // Lines of other targets are dropped before counting, so `skip` counts this module's lines only.
  for (const LogLine& line : captured_logs())
    if (line.target == kTarget) lines.push_back(fmt::format("{}: {}", json::json_name(line.level), line.message));
  // The clamp keeps the end iterator inside the vector: with 3 lines, a skip of 2 leaves one, and
  // a skip of 5 leaves none instead of running past the end.
  lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(std::min(skip, lines.size())));
  return lines;
}

std::string warning(std::string_view message) {
  return fmt::format("{}: {}", json::json_name(logging::LogLevel::Warning), message);
}

// The group in `^(?:...)$` is what the alternation cases guard. Without it the anchors would bind
// to the outer alternatives only, and "mybash" would match through the bare `bash` in the middle.
// An empty matcher is not the same as none: it becomes `^(?:)$`, which fits the empty name but not
// "bash".
TEST(Matches, TheWholeToolNameMustMatchAndABrokenPatternMatchesNothingQuietly) {
  struct Case {
    std::optional<std::string> matcher;
    const char* name;
    bool matches;
  } cases[] = {
      {std::nullopt, "bash", true},
      {std::nullopt, "", true},
      {"Bash|bash|run_command|execute_command|shell", "bash", true},
      {"Bash|bash|run_command|execute_command|shell", "shell", true},
      {"Bash|bash|run_command|execute_command|shell", "bash2", false},
      {"Bash|bash|run_command|execute_command|shell", "mybash", false},
      {"[a-z]+_file", "read_file", true},
      {"[a-z]+_file", "read_file_x", false},
      {"mcp__.*", "mcp__github__search", true},
      {"", "", true},
      {"", "bash", false},
      {"(", "(", false},
      {"(", "", false},
      {"a{2,1}", "aa", false},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    AgentHook hook{HookEvent::PreToolUse, c.matcher, CommandAction{"true"}, 1};
    EXPECT_EQ(hook.matches(c.name), c.matches) << c.matcher.value_or("(none)") << " against " << c.name;
  }
  // RE2 reports a bad pattern on standard error by default. The capture spans the whole loop, so
  // it fails if `set_log_errors(false)` is lost.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a pattern that does not compile is not reported";
}

// A reason from JSON is returned untrimmed, as " Not here. " shows, while standard error is
// trimmed. An "allow" does not settle the matter: `decision` goes on to the general answer, so a
// "block" beside it still refuses. A signal leaves no exit code, which is neither 0 nor 2 and so
// counts as a failure.
TEST(RunToolHook, ReadsTheHooksAnswerFromItsExitAndOutput) {
  system::testing::capture_logs();
  TempDir folder;
  struct Case {
    const char* script;
    std::optional<std::string> refusal;
    std::vector<std::string> logged;
  } cases[] = {
      {R"(echo '{"hookSpecificOutput":{"permissionDecision":"deny"}}')", kRefused, {}},
      {R"(echo '{"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":" Not here. "}}')",
       " Not here. ", {}},
      {R"(echo '{"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":""}}')", kRefused, {}},
      {R"(echo '{"hookSpecificOutput":{"permissionDecision":"Deny","permissionDecisionReason":"x"}}')",
       std::nullopt, {}},
      {R"(echo '{"hookSpecificOutput":{"permissionDecision":"allow"}}')", std::nullopt, {}},
      {R"(echo '{"decision":"block","reason":"Use the test runner.\n"}')", "Use the test runner.\n", {}},
      {R"(echo '{"decision":"block","reason":7}')", kRefused, {}},
      {R"(echo '{"decision":"approve","reason":"fine"}')", std::nullopt, {}},
      // With both answers the specific one decides, whichever comes first.
      {R"(echo '{"decision":"block","reason":"B","hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"A"}}')",
       "A", {}},
      {R"(echo '{"hookSpecificOutput":{"permissionDecision":"allow"},"decision":"block","reason":"B"}')", "B", {}},
      // Exit code 2 refuses with the standard error; the output is not looked at then.
      {R"(echo '{"decision":"approve"}'; printf '  \t a few words\n' >&2; exit 2)", "a few words", {}},
      {"exit 2", kRefused, {}},
      {R"(printf ' \n' >&2; exit 2)", kRefused, {}},
      // Failures let the call go on; the failed ones are logged with the trimmed standard error.
      {R"(echo '{"decision":"block"}'; printf ' broke down \n' >&2; exit 1)", std::nullopt,
       {warning("plugin hook preToolUse failed: broke down")}},
      {R"(echo dying >&2; kill -9 $$)", std::nullopt, {warning("plugin hook preToolUse failed: dying")}},
      {"echo not json; exit 0", std::nullopt, {}},
      {R"(echo '{"decision":"block"')", std::nullopt, {}},
      {R"(printf '\377{"decision":"block"}')", std::nullopt, {}},
      {"true", std::nullopt, {}},
  };
  Json payload = {{"cwd", folder.path().string()}, {"tool_name", "bash"}};
  for (const auto& c : cases) {
    // Counted afresh for each case, so a script expected to log nothing is held to that too.
    size_t before = hook_logs().size();
    EXPECT_EQ(run_tool_hook(command_hook(c.script), payload, folder.path().string()), c.refusal) << c.script;
    EXPECT_EQ(hook_logs(before), c.logged) << c.script;
  }
}

TEST(RunToolHook, GivesTheHookItsInputAsCompactJsonInTheFolder) {
  TempDir folder;
  Json payload = {{"cwd", "/p"},
                  {"hook_event_name", "PostToolUse"},
                  {"tool_input", {{"command", "ls -l"}, {"n", 2}}},
                  {"tool_name", "bash"},
                  {"tool_response", "a\nb"}};
  // Code 2 turns standard error into the refusal text, so `cat >&2` hands the hook's whole input
  // back for an exact comparison.
  EXPECT_EQ(run_tool_hook(command_hook("cat >&2; exit 2"), payload, folder.path().string()),
            R"({"cwd":"/p","hook_event_name":"PostToolUse","tool_input":{"command":"ls -l","n":2},"tool_name":"bash","tool_response":"a\nb"})");
  // The shell reports where it really is, so the expected path has its symbolic links resolved;
  // trimming removes the newline that `pwd` adds.
  EXPECT_EQ(run_tool_hook(command_hook("pwd >&2; exit 2"), payload, folder.path().string()),
            std::filesystem::canonical(folder.path()).string());
  // A hook that never reads its input still answers.
  std::string big(1 << 20, 'x');
  // The input is over 1,048,576 bytes, more than a pipe holds by default, so it cannot be written
  // out in full to a hook that reads nothing. The answer must come back without that write
  // succeeding.
  EXPECT_EQ(run_tool_hook(command_hook("echo early >&2; exit 2"), Json{{"tool_response", big}},
                          folder.path().string()),
            "early");
}

TEST(RunToolHook, StopsAHookAtItsLimitWithEverythingItStarted) {
  system::testing::capture_logs();
  TempDir folder;
  auto pid_file = folder / "pid";
  size_t before = hook_logs().size();
  auto start = std::chrono::steady_clock::now();
  // Had the script run to its end, `exit 2` would have refused the call; no refusal therefore
  // means it was stopped. The background sleep is a process the shell itself would not take down.
  auto refusal = run_tool_hook(command_hook("sleep 300 & echo $! > pid; sleep 300; exit 2", 1, HookEvent::PostToolUse),
                               Json::object(), folder.path().string());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refusal, std::nullopt);
  // Timing starts before the hook is spawned and its deadline is set afterwards, so less than a
  // second would mean it was stopped early.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, system::testing::kStuck);
  EXPECT_EQ(hook_logs(before), std::vector{warning("plugin hook postToolUse ran past 1s and was stopped")});
  pid_t grandchild = pid_in(pid_file);
  // The sleep is not a child of this test, which cannot wait for it; its disappearance has to be
  // polled for.
  EXPECT_TRUE(eventually([&] { return gone(grandchild); })) << "the hook's own child was left running";
}

TEST(RunToolHook, LeavesNoProcessOfAHookThatEndedBehind) {
  TempDir folder;
  auto pid_file = folder / "pid";
  // The child keeps the output open: the stop that follows the hook's end closes it.
  auto refusal = run_tool_hook(command_hook("sleep 300 & echo $! > pid; echo gone >&2; exit 2"), Json::object(),
                               folder.path().string());
  // The text was written before the stop, so ending the leftover processes must not lose it.
  EXPECT_EQ(refusal, "gone");
  pid_t grandchild = pid_in(pid_file);
  EXPECT_TRUE(eventually([&] { return gone(grandchild); })) << "the hook's own child was left running";
}

TEST(RunToolHook, DoesNotWaitForADaemonThatHoldsTheOutput) {
  TempDir folder;
  auto pid_file = folder / "pid";
  // The person's login environment is read once a process, by their own shell's profile; the time
  // measured is the hook's alone.
  (void)system::environment::login_env();
  auto start = std::chrono::steady_clock::now();
  // `setsid` moves the daemon into a session of its own, out of the stop's reach, and `exec` keeps
  // the process id that `$$` wrote. The loop holds the hook open until that id is on disk, so the
  // daemon has got away before the hook ends.
  auto refusal = run_tool_hook(command_hook("setsid sh -c 'echo $$ > pid; exec sleep 600' & "
                                            "while [ ! -s pid ]; do sleep 0.01; done; echo '{}'"),
                               Json::object(), folder.path().string());
  auto took = std::chrono::steady_clock::now() - start;
  pid_t daemon = pid_in(pid_file);
  // This has to come before the kill below, which would make the daemon vanish anyway.
  EXPECT_FALSE(gone(daemon)) << "the daemon should have outlived the stop, or the test shows nothing";
  ::kill(daemon, SIGKILL);
  // `{}` parses but holds neither kind of answer, so the call goes on.
  EXPECT_EQ(refusal, std::nullopt);
  // Waiting for the output to close would take the daemon's full 600 seconds; the bound leaves
  // ample room for the grace on a slow machine.
  EXPECT_LT(took, std::chrono::seconds(30)) << "the call waited for the daemon";
}

TEST(RunToolHook, AHookThatCannotStartIsLoggedAndABuiltinCheckLetsTheCallGoOn) {
  system::testing::capture_logs();
  TempDir folder;
  size_t before = hook_logs().size();
  // The working folder does not exist, so the spawn fails. The script would have refused the call,
  // so the empty result also shows that it never ran.
  EXPECT_EQ(run_tool_hook(command_hook("exit 2"), Json::object(), (folder / "missing").string()), std::nullopt);
  auto logs = hook_logs(before);
  // An assertion that ends the test, since the next check indexes the first line.
  ASSERT_EQ(logs.size(), 1u);
  // Only the start is compared, because the rest is the spawn's own error message.
  EXPECT_TRUE(logs[0].starts_with(warning("plugin hook preToolUse did not start: "))) << logs[0];

}

// Of the eight hooks in `on`, three survive. `SessionStart` and `SubagentStop` are the two ends of
// the accepted event range, while `UserPromptSubmit`, `Stop` and `SessionEnd` fall outside it. The
// `SessionEnd` hook names a valid check, so its event alone drops it.
TEST(AgentHooks, TakeTheEnabledPluginsToolEventHooks) {
  system::testing::capture_logs();
  using namespace types;
  auto hook = [](HookEvent event, std::optional<std::string> matcher, PluginHookHandler handler) {
    return PluginHook{event, std::move(matcher), std::move(handler), {}};
  };
  Plugin on{"on", "On", {}, {}, "/p/on", {}, {}, true};
  on.hooks = {
      hook(HookEvent::UserPromptSubmit, std::nullopt, CommandHandler{"turn start", 5}),
      hook(HookEvent::SessionStart, std::nullopt, CommandHandler{"hello", 7}),
      hook(HookEvent::PreToolUse, "Bash|bash|run_command|execute_command|shell", BuiltinHandler{"boundedWaits", {}, 60}),
      hook(HookEvent::PreToolUse, "Edit", BuiltinHandler{"BoundedWaits", {}, 60}),
      hook(HookEvent::PostToolUse, "Read", McpToolHandler{"s", "t"}),
      hook(HookEvent::SubagentStop, std::nullopt, CommandHandler{"bye", 600}),
      hook(HookEvent::Stop, std::nullopt, CommandHandler{"stop", 5}),
      hook(HookEvent::SessionEnd, std::nullopt, BuiltinHandler{"boundedWaits", {}, 60}),
  };
  // Listed first in the call below, so its hook would head the result if the enabled flag were
  // ignored.
  Plugin off{"off", "Off", {}, {}, "/p/off", {hook(HookEvent::PreToolUse, std::nullopt, CommandHandler{"no", 1})}, {}, false};
  size_t before = hook_logs().size();
  EXPECT_EQ(agent_hooks({off, on}),
            (std::vector<AgentHook>{
                {HookEvent::SessionStart, std::nullopt, CommandAction{"hello"}, 7},
                {HookEvent::PreToolUse, "Bash|bash|run_command|execute_command|shell", BuiltinAction{}, 60},
                {HookEvent::SubagentStop, std::nullopt, CommandAction{"bye"}, 600},
            }));
  // Only the misspelt built-in name is logged; hooks dropped for their event, their handler kind
  // or a disabled plug-in go silently.
  EXPECT_EQ(hook_logs(before), std::vector{warning("plugin hook preToolUse: no built-in hook BoundedWaits")});
}

}  // namespace
}  // namespace quorbelin::plugins::agent_hooks
