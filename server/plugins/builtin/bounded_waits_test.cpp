/*
 * Drives the wait-loop check from three sides. The first tests call `script`, `program` and
 * `is_assignment` directly with tables of shell text and expected results. Then `hooks::check`
 * gets parsed JSON, to show that the command is found in the input and the refusal comes back as a
 * string. The last test goes through `run_tool_hook` with a built-in action, the road an agent's
 * tool call takes.
 */
#include "plugins/builtin/bounded_waits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "plugins/agent_hooks.h"
#include "plugins/builtin/hooks.h"
#include "system/test_support.h"

namespace quorbelin::plugins::builtin::bounded_waits {
namespace {

// Sleeps in its body and has no grep, so without a time limit it earns `kLoopText`, not
// `kCargoText`.
constexpr const char* kLoop = "until curl -s localhost:8080; do sleep 1; done";
// Plain single quotes are enough to make this one shell word because `kLoop` itself holds no
// single quote.
const std::string kQuotedLoop = "'" + std::string(kLoop) + "'";

// `script` nested `levels` times as the script of bash -c.
std::string nested(std::string script, int levels) {
  // Each round adds one shell level, so the loop sits at depth `levels` when `script` starts at 0.
  // The text grows fast: q single quotes become 3q + 2, which gives 0, 2, 8, 26 for the first
  // rounds.
  for (int i = 0; i < levels; ++i) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so it is written as close, escaped
    // quote, reopen. Without this the inner script would end at its first quote.
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    script = "bash -c " + quoted + "'";
  }
  return script;
}

// The pairs of near-equal cases mark the borders. A timeout around the loop lifts the plain
// refusal but not the cargo one, and a timeout around just the sleep lifts nothing. Nesting of 8
// is still read because depth 8 is not above the limit, while 9 is given up. A quoted `while` is
// an ordinary word, and so is one that follows `echo`.
TEST(BoundedWaits, RefusesUnboundedWaitLoopsOnly) {
  enum Verdict { None, Loop, Cargo };
  struct Case {
    std::string script;
    Verdict verdict;
  } cases[] = {
      {kLoop, Loop},
      {"timeout 300 bash -c " + kQuotedLoop, None},
      {"timeout -k 5 300 sh -c " + kQuotedLoop, None},
      {"/usr/bin/timeout 60 bash -lc " + kQuotedLoop, None},
      {"while ! nc -z db 5432; do sleep 1; done & echo started", Loop},
      {"while true; do echo waiting; done", None},
      {"for i in 1 2 3; do sleep 1; done", None},
      {"while ! grep -q Finished build.log; do sleep 2; done", Cargo},
      {"timeout 60 sh -c 'while ! grep -q Finished build.log; do sleep 2; done'", Cargo},
      {"until rg -e 'Compiling|Running' log; do sleep 1; done", Cargo},
      {"while ! grep -q Ready log; do sleep 2; done", Loop},
      {"while :; do nice -n 5 sleep 1; done", Loop},
      {"while :; do env FOO=1 sleep 1; done", Loop},
      {"while :; do timeout 5 sleep 1; done", Loop},
      {"while :; do /bin/sleep 1; done", Loop},
      {"echo while sleep", None},
      {"echo $(while :; do sleep 1; done)", Loop},
      {"echo 'while :; do sleep 1; done'", None},
      {"eval " + kQuotedLoop, Loop},
      {"timeout 60 eval " + kQuotedLoop, None},
      {"eval " + std::string(kLoop), None},  // unquoted, the loop's body is not eval's
      {"bash <<EOF\n" + std::string(kLoop) + "\nEOF", Loop},
      {"cat <<EOF\n" + std::string(kLoop) + "\nEOF", None},
      {"bash --norc -c " + kQuotedLoop, Loop},
      {"bash -c", None},
      {"sh -e script.sh -c " + kQuotedLoop, Loop},
      {"bash -c -- " + kQuotedLoop, Loop},
      {nested(kLoop, 8), Loop},
      {nested(kLoop, 9), None},
      {"while sleep 1; do done", Loop},
      {"while :; do sleep 1", Loop},  // an unterminated loop is read as far as it goes
      {"if true; then while :; do sleep 1; done; fi", Loop},
      {"x=1; until [ -f ready ]; do sleep 1; done", Loop},
      {"while \"true\"; do sleep 1; done", Loop},
      {"\"while\" x; do sleep 1; done", None},
      {"", None},
  };
  for (const auto& c : cases) {
    auto got = script(c.script, false, 0);
    auto want = c.verdict == Loop ? std::optional(kLoopText) : c.verdict == Cargo ? std::optional(kCargoText) : std::nullopt;
    EXPECT_EQ(got, want) << c.script;
  }
  // Pins the length of both texts, so a rewording that changes it fails here until the numbers are
  // changed too.
  EXPECT_EQ(kLoopText.size(), 128u);
  EXPECT_EQ(kCargoText.size(), 267u);
}

// The index counts words from 0. In `timeout --signal TERM 10 sleep 1` the option takes `TERM`,
// the duration is passed, and `sleep` is word 4. When the words run out the index is capped at
// their count: `env -u` steps to 3 but reports 2. `dir/` has an empty base name, which differs
// from having no program.
TEST(BoundedWaits, FindsTheProgramBehindAssignmentsAndWrappers) {
  struct Case {
    const char* command;
    Program program;
  } cases[] = {
      {"FOO=1 BAR=2 sleep 3", {"sleep", 2, false}},
      {"env -u HOME sleep 3", {"sleep", 3, false}},
      {"timeout --signal TERM 10 sleep 1", {"sleep", 4, true}},
      {"timeout -- 10 sleep 1", {"sleep", 3, true}},
      {"nice -n 5 env FOO=1 sleep 2", {"sleep", 5, false}},
      {"nohup -- /usr/bin/curl x", {"curl", 2, false}},
      {"stdbuf -oL -e 0 grep x", {"grep", 4, false}},
      {"dir/", {"", 0, false}},
      {"FOO=1 env", {std::nullopt, 2, false}},
      {"timeout", {std::nullopt, 1, true}},
      {"env -u", {std::nullopt, 2, false}},
  };
  for (const auto& c : cases) {
    auto list = shell::tokens(c.command);
    // These point into `list`, which must stay alive and unchanged until `program` returns.
    std::vector<const shell::Token*> words;
    for (const auto& t : list) words.push_back(&t);
    EXPECT_EQ(program(words, false), c.program) << c.command;
  }
}

// The first equals sign decides, so `a1=b=c` passes, and an empty value is fine. `é` fails because
// its bytes are not ASCII letters.
TEST(BoundedWaits, AssignmentsAreNamesBeforeAnEqualsSign) {
  for (const char* yes : {"FOO=1", "_x=", "a1=b=c"}) EXPECT_TRUE(is_assignment(yes)) << yes;
  for (const char* no : {"=x", "1A=2", "A-B=3", "é=1", "FOO", ""}) EXPECT_FALSE(is_assignment(no)) << no;
}

TEST(BoundedWaits, TheCheckReadsTheCommandOutOfTheHookInput) {
  using hooks::check;
  // The parse result is dereferenced unchecked, so the literals passed in must be valid JSON.
  auto input = [](const char* text) { return *json::parse(text); };
  EXPECT_EQ(check(hooks::BuiltinHook::BoundedWaits,
                  input(R"({"tool_name":"Bash","tool_input":{"command":"until curl -s x; do sleep 1; done"}})")),
            std::string(kLoopText));
  // The command is also found in this second input shape, under `toolCall.args.CommandLine`.
  EXPECT_EQ(check(hooks::BuiltinHook::BoundedWaits,
                  input(R"({"toolCall":{"args":{"CommandLine":"while :; do sleep 1; done"}}})")),
            std::string(kLoopText));
  EXPECT_EQ(check(hooks::BuiltinHook::BoundedWaits, input(R"({"tool_input":{"command":"sleep 1"}})")), std::nullopt);
  // Input without a command, down to a null value, gives no refusal instead of an error.
  EXPECT_EQ(check(hooks::BuiltinHook::BoundedWaits, input(R"({"tool_input":{}})")), std::nullopt);
  EXPECT_EQ(check(hooks::BuiltinHook::BoundedWaits, Json()), std::nullopt);
}

// The built-in agent's road: the check runs in process, so a missing folder stops nothing.
TEST(BoundedWaits, TheBuiltinAgentsHookRefusesAnUnboundedWaitWithoutStartingAnything) {
  system::testing::TempDir folder;
  using namespace agent_hooks;
  AgentHook builtin{HookEvent::PreToolUse, "Bash|bash|run_command|execute_command|shell", BuiltinAction{}, 1};
  // Both the input's `cwd` and the folder argument name a subfolder that is not created, so a hook
  // that needed to start there would have nowhere to run.
  auto call = [&](const char* command) {
    Json input{{"cwd", (folder / "missing").string()}, {"hook_event_name", "PreToolUse"}, {"tool_name", "bash"},
               {"tool_input", {{"command", command}}}};
    return run_tool_hook(builtin, input, (folder / "missing").string());
  };
  EXPECT_EQ(call("until curl -s localhost:8080; do sleep 1; done"), std::string(kLoopText));
  EXPECT_EQ(call("timeout 2 sh -c 'until curl -s localhost:8080; do sleep 1; done'"), std::nullopt);
  // With no `tool_input` there is no command to judge, so the call passes.
  EXPECT_EQ(run_tool_hook(builtin, Json{{"tool_name", "bash"}}, folder.path().string()), std::nullopt);
}

}  // namespace
}  // namespace quorbelin::plugins::builtin::bounded_waits
