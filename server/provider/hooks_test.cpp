// The hooks written into the agent programs: command lines, the Claude-format object, the Codex
// overrides (each read back as TOML) with their trust listing against a fake Codex app server, the
// Antigravity file and folder, the answers and the shell command of a hook input.
#include "provider/hooks.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <fstream>
#include <nlohmann/json.hpp>

#include "provider/claude/parse/requests.h"
#include "provider/mcp/relay.h"
#include "system/test_support.h"

namespace quorbelin::provider::hooks {
namespace {

using plugins::agent_hooks::AgentHook;
using plugins::agent_hooks::BuiltinAction;
using plugins::agent_hooks::CommandAction;
using plugins::types::HookEvent;
namespace stdfs = std::filesystem;
namespace mcp = provider::mcp;

// Whether `text` reads as a TOML document, as Codex reads a "-c" override.
std::optional<toml::table> read_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Records the failure with the text and lets the test go on, so callers check the result
    // before they use it.
    ADD_FAILURE() << text << ": " << e.description();
    return std::nullopt;
  }
}

// Covers a quote inside the path, a space inside the path, and the "exec " that Antigravity alone
// gets.
TEST(Hooks, CommandLineQuotesTheExecutable) {
  EXPECT_EQ(quorbelin_command_for("/opt/it's/app", AgentKind::Codex, {"--permission-hook", "codex"}),
            "'/opt/it'\\''s/app' --permission-hook codex");
  EXPECT_EQ(quorbelin_command_for("/a b/q", AgentKind::Antigravity, {"--system-prompt-hook"}),
            "exec '/a b/q' --system-prompt-hook");
}

TEST(Hooks, ClaudeObjectKeepsMatchersAndLeavesOutUnwrittenEvents) {
  // Stop lies outside the events that Claude is given, so its hook must be missing from the
  // expected text. The hook without a matcher gets no "matcher" key at all.
  std::vector<AgentHook> hooks{
      {HookEvent::PreToolUse, "Bash|Edit", CommandAction{"echo pre"}, 5},
      {HookEvent::Stop, std::nullopt, CommandAction{"echo stop"}, 5},
      {HookEvent::SessionStart, std::nullopt, CommandAction{"echo start"}, 7},
  };
  EXPECT_EQ(
      json::write(hooks_json(hooks, AgentKind::Claude)),
      R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"echo pre","timeout":5,"type":"command"}],"matcher":"Bash|Edit"}],)"
      R"("SessionStart":[{"hooks":[{"command":"echo start","timeout":7,"type":"command"}]}]}})");
  // OpenCode takes no events, but the "hooks" object is still there, just empty.
  EXPECT_EQ(json::write(hooks_json(hooks, AgentKind::OpenCode)), R"({"hooks":{}})");
}

TEST(Hooks, AnswersAndShellCommands) {
  // Empty text is the let-through for Claude, whereas Antigravity needs the decision spelled out.
  EXPECT_EQ(answer(AgentKind::Claude, std::nullopt), "");
  EXPECT_EQ(answer(AgentKind::Antigravity, std::nullopt), R"({"decision":"allow"})");
  EXPECT_EQ(answer(AgentKind::Antigravity, "No"), R"({"decision":"deny","reason":"No"})");
  EXPECT_EQ(
      answer(AgentKind::Codex, "No"),
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"No"}})");
  // The number 3 is not a string and drops out; the other words are quoted one by one.
  EXPECT_EQ(shell_command(Json::parse(R"({"tool_input":{"command":["git","it's",3]}})")), "'git' 'it'\\''s'");
  EXPECT_EQ(shell_command(Json::parse(R"({"toolCall":{"args":{"CommandLine":"ls"}}})")), "ls");
  // An empty "tool_input" gives no command, which differs from an empty command.
  EXPECT_EQ(shell_command(Json::parse(R"({"tool_input":{}})")), std::nullopt);
}

TEST(Hooks, ClaudeTargets) {
  using claude::parse::requests::claude_target;
  using permissions::decide::Target;
  using K = permissions::types::PermissionKind;
  // A missing target means the tool call has nothing to decide on. A target with an empty list
  // still names the kind, as for Bash without a command or Read with a bare file name. Reads are
  // judged by the parent folder, "/etc" for "/etc/passwd", and "/" stands for itself. Grep without
  // a path falls back to the root passed in, and "mcp__only" lacks the tool part, so it has no
  // target.
  struct Case {
    const char* tool;
    const char* input;
    std::optional<Target> target;
  } cases[] = {
      {"Bash", R"({"command":"rm -rf x"})", Target{K::Command, {"rm -rf x"}}},
      {"Bash", R"({})", Target{K::Command, {}}},
      {"Write", R"({"file_path":"/p/a","notebook_path":"/p/b"})", Target{K::Edit, {"/p/a"}}},
      {"Read", R"({"file_path":"/etc/passwd"})", Target{K::Folder, {"/etc"}}},
      {"Read", R"({"file_path":"bare.txt"})", Target{K::Folder, {}}},
      {"Read", R"({"file_path":"/"})", Target{K::Folder, {"/"}}},
      {"Read", R"({})", std::nullopt},
      {"Grep", R"({"pattern":"x"})", Target{K::Folder, {"/root"}}},
      {"WebFetch", R"({"url":"https://a.org"})", Target{K::Web, {"https://a.org"}}},
      {"mcp__github__create_issue", R"({})", Target{K::Mcp, {"github/create_issue"}}},
      {"mcp__only", R"({})", std::nullopt},
      {"TodoWrite", R"({})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(claude_target(c.tool, Json::parse(c.input), "/root"), c.target) << c.tool << c.input;
}

// A Codex app server that answers "initialize" and lists the hooks it was given, as Codex does,
// with one pair from the session flags and one it must not trust; it records its arguments.
stdfs::path fake_codex(const stdfs::path& dir, bool lists_hooks) {
  // The script writes its arguments to a file at the start, then answers line by line until its
  // input ends or it is killed. It recognises requests by the exact text "id":1 or "id":2, so it
  // depends on the requests being written without a space after the colon.
  stdfs::path script = dir / "codex.sh";
  std::ofstream(script)
      << "#!/bin/bash\nprintf '%s\\n' \"$@\" > " << (dir / "args").string() << "\n"
      << "while IFS= read -r line; do\n"
      << "  case \"$line\" in\n"
      << "    *'\"id\":1'*) echo '{\"id\":1,\"result\":{}}' ;;\n"
      << "    *'\"id\":2'*) echo '{\"id\":2,\"result\":{\"data\":[{\"cwd\":\"/p\",\"hooks\":["
      << (lists_hooks ? R"({"source":"sessionFlags","key":"pre:0","currentHash":"h0"},)" : "")
      << R"({"source":"user","key":"u","currentHash":"x"}]}]}}')"
      << " ;;\n"
      << "  esac\ndone\n";
  // The script is started directly as a program, so it needs the permission to execute.
  stdfs::permissions(script, stdfs::perms::owner_all);
  return script;
}

TEST(Hooks, CodexTrustListsOnlySessionFlagHooksAndEachOverrideIsToml) {
  system::testing::TempDir dir;
  // Trust is cached for the life of the process, so each case in this test uses an override list
  // of its own; a repeated list would return the first answer.
  std::vector<std::string> overrides{
      R"(hooks.PreToolUse=[{matcher="^(Bash|apply_patch|mcp__.*)$",hooks=[{type="command",timeout=86400,command="'/q' --permission-hook codex"}]}])"};
  auto trust = codex_trust(overrides, "/p", system::process::Command(fake_codex(dir.path(), true)));
  ASSERT_TRUE(trust);
  // The "user" hook in the same listing must not appear here.
  EXPECT_EQ(*trust, R"(hooks.state={"pre:0"={trusted_hash="h0"}})");
  for (const std::string& text : std::vector<std::string>{overrides[0], *trust}) EXPECT_TRUE(read_toml(text));
  // Cached: a second call does not start Codex again.
  stdfs::remove(dir.path() / "args");
  // This program cannot be started, so getting the same text back proves that it came from the
  // cache.
  EXPECT_EQ(codex_trust(overrides, "/p", system::process::Command("/nonexistent")), trust);
  EXPECT_FALSE(stdfs::exists(dir.path() / "args"));

  system::testing::TempDir other;
  // This listing holds just the "user" hook. With nothing from the session flags there is no trust
  // text, and the result is nothing rather than an empty table.
  EXPECT_EQ(codex_trust({"hooks.Stop=[]"}, "/p", system::process::Command(fake_codex(other.path(), false))),
            std::nullopt);
  // A program that never answers is given up after the limit, with its whole group.
  EXPECT_EQ(codex_trust({"hooks.X=[]"}, "/p", system::process::Command("sleep").arg("30"),
                        std::chrono::milliseconds(200)),
            std::nullopt);
}

TEST(Hooks, CodexOverridesParseAsToml) {
  // The hooks are given with PostToolUse first and include Stop, which Codex is not given. The
  // result must still start with PreToolUse, because the permission entry is added before them,
  // and must hold two overrides, not three.
  std::vector<AgentHook> hooks{
      {HookEvent::PostToolUse, "Bash|Edit", CommandAction{"echo \"q\" \\ done\n"}, 9},
      {HookEvent::PreToolUse, std::nullopt, CommandAction{"true"}, 3},
      {HookEvent::Stop, std::nullopt, CommandAction{"never"}, 3},
  };
  // The backslash from the shell quoting has to be doubled in the TOML text, so this command
  // passes through both kinds of escaping.
  auto overrides = codex_overrides(hooks, "'/opt/it'\\''s/q' --permission-hook codex");
  ASSERT_EQ(overrides.size(), 2u);
  EXPECT_EQ(
      overrides[0],
      R"(hooks.PreToolUse=[{matcher="^(Bash|apply_patch|mcp__.*)$",hooks=[{type="command",timeout=86400,command="'/opt/it'\\''s/q' --permission-hook codex"}]},{hooks=[{type="command",timeout=3,command="true"}]}])");
  // Asserted before the dereference below, which needs a table that was read.
  for (const auto& text : overrides) ASSERT_TRUE(read_toml(text));
  auto post = *read_toml(overrides[1]);
  // Reading the value back through TOML checks what Codex would see, not how the text is escaped.
  EXPECT_EQ(post["hooks"]["PostToolUse"][0]["matcher"].value_or(std::string()), "^(?:Bash|Edit)$");
  EXPECT_EQ(post["hooks"]["PostToolUse"][0]["hooks"][0]["command"].value_or(std::string()),
            "echo \"q\" \\ done\n");

  spec::TurnSpec spec;
  // With no relay running and no waiting time, the refusal comes at once. The setting is global
  // and is not put back, so it also holds for tests that run later in the same process.
  mcp::relay::ready_wait_ms = 0;
  auto refused = codex_hooks(spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), mcp::relay::kNotInstalled);
}

TEST(Hooks, CodexOverridesKeepEveryControlCharacterAsValidToml) {
  using namespace std::string_literals;
  // TOML does not allow raw control characters such as DEL or NUL in a basic string, so these must
  // be escaped. The s suffix keeps the NUL inside the string; a plain literal would be cut off
  // there. The last text tries to close the string and the array early.
  for (const std::string& text : {"del \x7f"s, "nul \0 and bell \a"s, "\"\"\" ] \\ \n"s}) {
    std::vector<AgentHook> hooks{{HookEvent::PostToolUse, "Bash|" + text, CommandAction{"echo " + text}, 9}};
    auto overrides = codex_overrides(hooks, "/q --permission-hook codex");
    // One override is the permission entry under PreToolUse, the other the hook given here.
    ASSERT_EQ(overrides.size(), 2u);
    auto post = read_toml(overrides[1]);
    ASSERT_TRUE(post) << overrides[1];
    EXPECT_EQ((*post)["hooks"]["PostToolUse"][0]["matcher"].value_or(std::string()), "^(?:Bash|" + text + ")$");
    EXPECT_EQ((*post)["hooks"]["PostToolUse"][0]["hooks"][0]["command"].value_or(std::string()), "echo " + text);
  }
}

TEST(Hooks, AntigravityFileIsGoldenAndNamedByItsContent) {
  // The input is already in sorted order, as `antigravity_file` expects. It holds one tool event
  // and one other event, because the two are laid out differently: the first keeps its group and
  // matcher, the second becomes a bare list of commands.
  Json hooks = Json::parse(
      R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"exec '/q' --permission-hook antigravity","timeout":86400,"type":"command"}],"matcher":"*"}],)"
      R"("SessionStart":[{"hooks":[{"command":"exec '/q' --system-prompt-hook","type":"command"}]}]}})");
  EXPECT_EQ(antigravity_file(hooks), R"({
  "quorbelin-pretooluse-0": {
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "exec '/q' --permission-hook antigravity",
            "timeout": 86400,
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ]
  },
  "quorbelin-sessionstart-0": {
    "SessionStart": [
      {
        "command": "exec '/q' --system-prompt-hook",
        "type": "command"
      }
    ]
  }
})");
}

TEST(Hooks, AntigravityWithoutRelayIsRefusedAndEnvNeedsInstructions) {
  mcp::relay::ready_wait_ms = 0;
  system::testing::TempDir dir;
  spec::TurnSpec spec;
  std::string blank = "   ";
  spec.instructions = blank;
  // Blank instructions add no prompt hook, so the refusal here comes from the relay that is not
  // ready. No hooks file is written in that case.
  auto refused = antigravity_dir(spec, dir.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(antigravity_env(spec).empty());
  std::string text = " Be brief ";
  spec.instructions = text;
  ASSERT_EQ(antigravity_env(spec).size(), 1u);
  // Trimming decides whether there are instructions; the value itself keeps its outer spaces.
  EXPECT_EQ(antigravity_env(spec)[0].second, " Be brief ");
}

}  // namespace
}  // namespace quorbelin::provider::hooks
