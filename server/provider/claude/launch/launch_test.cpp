// What a Claude Code process is given before it starts: its launch arguments, the files they name
// (written only when their content changes) and its shell environment, read back by a real bash.
#include "provider/claude/launch/launch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orchestration/turn/instructions/instructions.h"
#include "provider/hooks.h"
#include "provider/mcp/relay.h"
#include "provider/testing.h"
#include "skills/skills.h"
#include "system/dirs.h"
#include "system/process.h"

namespace quorbelin::provider::claude::launch {
namespace {

namespace stdfs = std::filesystem;
using plugins::agent_hooks::AgentHook;
using plugins::agent_hooks::CommandAction;
using plugins::types::HookEvent;
using system::testing::read_file;
using system::testing::write_file;

// A file's identity and last change: a rewrite through a rename changes the inode.
struct Stamp {
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const Stamp& o) const {
    return inode == o.inode && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};
Stamp stamp(const stdfs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return {st.st_ino, st.st_mtim};
}

// A private host: a temporary home, the engine's folders in it, no login-shell capture.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    system::dirs::init({.config = host.dir / "config", .data = host.dir / "data", .cache = host.dir / "cache",
                        .state = host.dir / "state", .logs = host.dir / "logs"});
    ::setenv("CLAUDE_CONFIG_DIR", (host.dir / "claude").c_str(), 1);
    system::testing::capture_logs();
  }

  bool logged(std::string_view start) {
    for (const auto& line : system::testing::captured_logs())
      if (line.level == logging::LogLevel::Warning && line.message.starts_with(start)) return true;
    return false;
  }

  system::testing::SavedEnv saved{"CLAUDE_CONFIG_DIR"};
  testing::FakeHost host;
  stdfs::path launch = host.dir / "cache" / "launch" / "claude";
  stdfs::path hooks_file = launch / "hooks" / "hooks.json";
  settings::Settings settings;
};

std::vector<AgentHook> one_hook() {
  return {AgentHook{.event = HookEvent::PreToolUse,
                    .matcher = "Bash",
                    .action = CommandAction{"echo checked"},
                    .timeout_secs = 5}};
}

TEST_F(Launch, HooksFileIsPrettyWrittenOnceAndRemovedWithoutHooks) {
  auto hooks = one_hook();
  auto args = launch_args(settings, hooks);
  std::string instructions = orchestration::turn::instructions::agent_instructions(settings, AgentKind::Claude);
  EXPECT_EQ(args, (std::vector<std::string>{"--system-prompt-snapshot", "off", "--append-system-prompt", instructions,
                                            "--plugin-dir", launch.string()}));
  EXPECT_TRUE(stdfs::is_directory(launch / "skills"));

  std::string text = read_file(hooks_file);
  EXPECT_EQ(text, hooks::hooks_json(hooks, AgentKind::Claude).dump(2));
  EXPECT_TRUE(text.starts_with("{\n  \"hooks\": {\n    \"PreToolUse\": [")) << text;
  EXPECT_FALSE(text.ends_with("\n"));

  Stamp before = stamp(hooks_file);
  EXPECT_EQ(launch_args(settings, hooks), args);
  EXPECT_EQ(stamp(hooks_file), before) << "an unchanged hooks file was written again";

  // Changed content is replaced through a rename, so a reader never sees half a file.
  hooks[0].matcher = "Edit";
  launch_args(settings, hooks);
  EXPECT_NE(stamp(hooks_file).inode, before.inode);
  EXPECT_NE(read_file(hooks_file).find("\"Edit\""), std::string::npos);

  EXPECT_EQ(launch_args(settings, {}), args);
  EXPECT_FALSE(stdfs::exists(hooks_file));
  EXPECT_EQ(launch_args(settings, {}), args) << "a missing hooks file is no error";
}

TEST_F(Launch, FailuresDropOnlyTheirOwnPiece) {
  // A hooks file that cannot be written is warned about; the plug-in folder is still passed.
  stdfs::create_directories(launch);
  write_file(launch / "hooks", "a file where the folder belongs");
  auto args = launch_args(settings, one_hook());
  EXPECT_EQ(args.back(), launch.string());
  EXPECT_TRUE(logged("could not write Claude's plugin hooks: ")) << "no warning";

  // Without a launch folder there is neither "--plugin-dir" nor a hooks file.
  stdfs::remove_all(host.dir / "cache");
  write_file(host.dir / "cache", "a file where the cache folder belongs");
  args = launch_args(settings, one_hook());
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[2], "--append-system-prompt");

  // Custom agents that cannot be written: a warning and no "--agents".
  agents::Agent agent{.name = "reviewer", .body = "Review."};
  EXPECT_TRUE(agents_args(std::span(&agent, 1), "/p").empty());
  EXPECT_TRUE(logged("failed to hand Claude the custom agents: "));
}

TEST_F(Launch, OverlongSystemPromptGoesThroughAPrivateFile) {
  settings.system_prompts[AgentKind::Claude] = std::string(system::process::kMaxArgumentBytes, 'p');
  std::string instructions = orchestration::turn::instructions::agent_instructions(settings, AgentKind::Claude);
  auto args = launch_args(settings, {});
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[2], "--append-system-prompt-file");
  for (const auto& arg : args) EXPECT_TRUE(system::process::fits_argument(arg));
  EXPECT_EQ(read_file(args[3]), instructions);
  EXPECT_EQ(system::testing::mode_of(args[3]) & 0777, 0600u);
  Stamp before = stamp(args[3]);
  launch_args(settings, {});
  EXPECT_EQ(stamp(args[3]), before);
}

TEST_F(Launch, PermissionSettingsAreCompactSortedAndQuoteTheExecutable) {
  std::string command = hooks::quorbelin_command_for("/opt/My Apps/it's/quorbelin", AgentKind::Claude,
                                                     {"--permission-hook", "claude"});
  EXPECT_EQ(
      permission_settings(command),
      R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"'/opt/My Apps/it'\\''s/quorbelin' --permission-hook claude","timeout":86400,"type":"command"}],"matcher":"^(Bash|Edit|Write|MultiEdit|NotebookEdit|Read|Glob|Grep|LS|WebFetch|mcp__.*)$"}]}})");

  // Without a listening relay the turn is refused rather than run unchecked.
  mcp::relay::ready_wait_ms = 0;
  auto refused = permission_args();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), mcp::relay::kNotInstalled);

  mcp::relay::start(host.dir / "state");
  ASSERT_TRUE(mcp::relay::wait_ready(std::chrono::seconds(10)));
  auto args = permission_args();
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, (std::vector<std::string>{
                       "--settings", permission_settings(*hooks::quorbelin_command(
                                         AgentKind::Claude, {"--permission-hook", "claude"}))}));
}

// A model catalogue in Claude Code's cache.
void catalogue(const stdfs::path& claude, std::string_view models) {
  write_file(claude / "cache" / "model-catalog" / "a.json",
             fmt::format(R"({{"fetchedAt":1,"catalog":{{"surface":"cc","config":{{"models":{}}}}}}})", models));
}

TEST_F(Launch, AgentsFileDeclaresEachAgentWithItsListedModel) {
  catalogue(host.dir / "claude", R"([{"id":"claude-opus-4"},{"id":"claude-haiku-4"}])");
  std::vector<agents::Agent> list{
      {.name = "writer", .title = "Writer", .model = "anthropic/claude-haiku-4", .body = "\n  Write well.\n\n"},
      {.name = "plain", .model = "gpt-5", .body = "Plain."},
      {.name = "described", .title = "T", .description = "Does things", .model = "claude-opus-4", .body = "x"},
  };
  EXPECT_TRUE(agents_args({}, "/p").empty());
  EXPECT_FALSE(stdfs::exists(launch / "agents"));

  auto args = agents_args(list, "/p");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--agents");
  EXPECT_EQ(
      read_file(args[1]),
      R"({"described":{"description":"Does things","model":"claude-opus-4","prompt":"x"},)"
      R"("plain":{"description":"plain","prompt":"Plain."},"writer":{"description":"Writer","model":"claude-haiku-4","prompt":"Write well."}})");
  EXPECT_EQ(stdfs::path(args[1]).filename(), "agents.json");
  Stamp before = stamp(args[1]);
  EXPECT_EQ(agents_args(list, "/p"), args);
  EXPECT_EQ(stamp(args[1]), before);
  EXPECT_NE(agents_args(list, "/other")[1], args[1]) << "each project has a file of its own";
}

TEST_F(Launch, CompactWindowIsPassedOnlyWhenSet) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  Env base{{"ENABLE_CLAUDEAI_MCP_SERVERS", "false"}, {"CLAUDE_CODE_ENABLE_TODO_TOOLS", "1"}};
  EXPECT_EQ(launch_env(0), base);
  base.emplace_back("CLAUDE_CODE_AUTO_COMPACT_WINDOW", "200000");
  EXPECT_EQ(launch_env(200000), base);
}

// ---- the shell environment --------------------------------------------------------------------------

// What a real bash reads back for `name` after sourcing `file`.
std::string sourced(const stdfs::path& file, const std::string& name) {
  auto out = system::process::run(system::process::Command("bash").append(
      {"--noprofile", "--norc", "-c", fmt::format(". \"$1\"; printf %s \"${}\"", name), "bash", file.string()}));
  EXPECT_TRUE(out && out->status.success());
  return out ? out->out : "";
}

TEST_F(Launch, ShellEnvironmentRoundTripsThroughBashAndKeepsSecretsOut) {
  system::testing::SavedEnv own{"QB_SAME", "QB_OTHER"};
  ::setenv("QB_SAME", "same", 1);
  ::setenv("QB_OTHER", "old", 1);
  EnvPairs login{
      {"QB_QUOTES", "it's a \"test\""},
      {"QB_DOLLAR", "$HOME and $(id) and `id`"},
      {"QB_LINES", "one\ntwo\n"},
      {"QB_BACKSLASH", "a\\b\\'c\\"},
      {"QB_SAME", "same"},
      {"QB_OTHER", "new"},
      {"PATH", "/login/bin"},
      {"A-B", "x"},
      {"X;id", "y"},
      {"GITHUB_TOKEN", "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB"},
      {"QB_URL", "https://user:hunter2secret@example.com/"},
  };
  auto split = split_login_env(login);
  EXPECT_EQ(split.secrets, (EnvPairs{login[9], login[10]}));
  EXPECT_EQ(split.file_text.find("GITHUB_TOKEN"), std::string::npos);
  EXPECT_EQ(split.file_text.find("hunter2"), std::string::npos);
  for (const char* absent : {"QB_SAME", "PATH", "A-B", "X;id"})
    EXPECT_EQ(split.file_text.find(absent), std::string::npos) << absent;

  stdfs::path file = host.dir / "cache" / "shell-env.sh";
  auto written = write_shell_env(split.file_text, file);
  ASSERT_EQ(written, file);
  EXPECT_EQ(system::testing::mode_of(file) & 0777, 0600u);
  for (size_t i : {0, 1, 2, 3, 5}) EXPECT_EQ(sourced(file, login[i].first), login[i].second) << login[i].first;

  Stamp before = stamp(file);
  EXPECT_EQ(write_shell_env(split.file_text, file), file);
  EXPECT_EQ(stamp(file), before);

  // Everything equal to this process's own: no file and no CLAUDE_ENV_FILE.
  EXPECT_TRUE(split_login_env({{"QB_SAME", "same"}}).file_text.empty());
  EXPECT_EQ(write_shell_env("", host.dir / "none.sh"), std::nullopt);
  EXPECT_FALSE(stdfs::exists(host.dir / "none.sh"));
  EXPECT_EQ(shell_env_file(), std::nullopt) << "the test host captures no login environment";

  // A file that cannot be written is warned about and not passed.
  write_file(host.dir / "blocker", "");
  EXPECT_EQ(write_shell_env("export A='b'\n", host.dir / "blocker" / "shell-env.sh"), std::nullopt);
  EXPECT_TRUE(logged("could not write the shell environment for Claude: "));
}

}  // namespace
}  // namespace quorbelin::provider::claude::launch
