/*
 * Runs the OpenCode program code against small shell scripts placed in a FakeHost, and compares
 * configuration pieces with their exact text. Several scripts append a line to a file at each
 * start, which lets a test count how often the program was really asked. The version tests share
 * the one process-wide cache entry, so they rely on a changed path or modification time to force a
 * new probe. spec_of supplies the common turn, and tests then set the fields they are about.
 */
#include "provider/opencode/config.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "provider/probe.h"
#include "provider/testing.h"
#include "system/dirs.h"
#include "system/test_support.h"

namespace quorbelin::provider::opencode::config {
namespace {

using namespace std::chrono_literals;
using permissions::decide::Guarded;
using permissions::types::PermissionKind;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;
using testing::FakeHost;
using threads::types::AccessMode;

// ---- the program --------------------------------------------------------------------------------

TEST(OpenCodeProgram, AConfiguredPathNamingNoFileIsNotInstalledEvenWithOpenCodeOnPath) {
  FakeHost host;
  // This script stays on the search path for the whole test, so the later failure shows that a
  // configured path is not replaced by a search.
  host.program(host.search / "opencode", "echo 1.2.3");
  types::AgentStatus found{.kind = types::AgentKind::OpenCode};
  auth(found);
  EXPECT_TRUE(found.signed_in);
  EXPECT_EQ(found.detail, "Using the OpenCode CLI — run `opencode auth login` to add providers");

  set_agent_paths({{types::AgentKind::OpenCode, (host.dir / "nowhere/opencode").string()}});
  // signed_in starts as true to show that auth clears it, rather than merely leaving it unset.
  types::AgentStatus status{.kind = types::AgentKind::OpenCode, .signed_in = true};
  auth(status);
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.detail, "OpenCode CLI is not installed");
  EXPECT_FALSE(probe::detect_agent(types::AgentKind::OpenCode).installed);
}

TEST(OpenCodeProgram, FoundInItsOwnInstallFolderLast) {
  FakeHost host;
  EXPECT_EQ(opencode_bin(), std::nullopt);
  auto own = host.program(host.home / ".opencode/bin/opencode");
  EXPECT_EQ(opencode_bin(), own);
  // The copy in the home folder still exists at this point, so this checks precedence: the search
  // path wins over the install folder.
  auto on_path = host.program(host.search / "opencode");
  EXPECT_EQ(opencode_bin(), on_path);
}

TEST(OpenCodeProgram, MajorVersionOfTheVersionOutput) {
  // The less obvious rows: "vv3" loses both leading letters; "-4.0" is no number, so 5 is taken;
  // 4294967296 is one past the 32-bit range, so 7 is taken; U+3000 is white space and separates
  // "beta" from "2.1"; "x.1 y" holds no number and falls back to 1.
  struct Case {
    const char* output;
    uint32_t major;
  } cases[] = {{"v1.9.0", 1},        {"2.0.0", 2},          {"opencode 2.0.1", 2},     {"v0.15.8", 0},
               {"", 1},              {"1.2.15\n", 1},       {"vv3", 3},                {"+4.0", 4},
               {"-4.0 5", 5},        {"4294967296.1 7", 7}, {"beta\u30002.1", 2},      {"x.1 y", 1}};
  for (const auto& c : cases) EXPECT_EQ(major_in(c.output), c.major) << c.output;
}

TEST(OpenCodeProgram, MajorVersionProbesTheProgramOnceUntilItChanges) {
  FakeHost host;
  // This answer is kept too, under an absent path. The program added next changes the path, which
  // is what makes the following calls probe.
  EXPECT_EQ(major_version(), 1u) << "no program";
  auto count = host.dir / "probes";
  // The sleep holds the first probe open long enough for the other thread to arrive while it is
  // running.
  auto program = host.program(host.search / "opencode",
                              "echo run >> '" + count.string() + "'\nsleep 0.3\necho 'opencode 2.0.1'");
  // Two threads at once: the second waits for the first one's probe.
  std::atomic<uint32_t> a = 0, b = 0;
  std::thread one([&] { a = major_version(); });
  std::thread two([&] { b = major_version(); });
  one.join();
  two.join();
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 2u);
  // A single line means that both threads got their 2 from one start of the program.
  EXPECT_EQ(read_file(count), "run\n");

  // A new program (its time changed) is asked again.
  system::testing::write_script(program, "echo run >> '" + count.string() + "'\necho 'v0.15.8'");
  // UTIME_OMIT leaves the access time alone. Setting the modification time explicitly makes the
  // change certain, even if both scripts were written within one tick of the file system's clock.
  timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  EXPECT_EQ(major_version(), 0u);
  // The second call is answered from the cache, so the file below holds two lines and not three.
  EXPECT_EQ(major_version(), 0u);
  EXPECT_EQ(read_file(count), "run\nrun\n");
}

TEST(OpenCodeProgram, AProbePastItsLimitCountsAsVersionOneUntilTheProgramChanges) {
  FakeHost host;
  auto count = host.dir / "probes";
  // The line is written before the sleep, so a probe that is cut off still counts. The 5 s sleep
  // is far beyond the 300 ms limit, and 3.0.0 is not printed in time.
  auto program = host.program(host.search / "opencode", "echo run >> '" + count.string() + "'\nsleep 5\necho 3.0.0");
  set_probe_limit(300ms);
  EXPECT_EQ(major_version(), 1u);
  EXPECT_EQ(major_version(), 1u) << "kept, not asked again";
  EXPECT_EQ(read_file(count), "run\n");
  // `touch` gives the program a new time: asked again.
  system::testing::write_script(program, "echo run >> '" + count.string() + "'\necho 3.0.0");
  timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'001, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  // The new script answers at once, and its new time has displaced the kept 1.
  EXPECT_EQ(major_version(), 3u);
  EXPECT_EQ(read_file(count), "run\nrun\n");
}

TEST(OpenCodeProgram, ModelsAreTheLinesNamingAProviderAndAModel) {
  // One line for each rule: outer spaces and "\r" are trimmed, "Available models" and the empty
  // line are dropped, "a/b c" is dropped despite its slash because it has two words, and the
  // repeated id is kept.
  auto listed = models_in("openai/gpt-4.1\n  anthropic/claude-sonnet-4  \nAvailable models\n\na/b c\nopenai/gpt-4.1\r\n");
  std::vector<std::string> ids;
  for (const auto& m : listed) {
    ids.push_back(*m.id);
    EXPECT_EQ(m.label, *m.id);
    // A listing gives nothing beyond the id, so the remaining fields must stay unset.
    EXPECT_FALSE(m.default_model || m.is_legacy || m.efforts || m.context_window);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"openai/gpt-4.1", "anthropic/claude-sonnet-4", "openai/gpt-4.1"}));

  FakeHost host;
  EXPECT_TRUE(models().empty()) << "no program";
  // The script prints only when its first argument is "models", which also checks how the program
  // is called. "Models" has no slash and is dropped.
  host.program(host.search / "opencode", "[ \"$1\" = models ] && printf 'Models\\nx/y\\n'");
  ASSERT_EQ(models().size(), 1u);
  EXPECT_EQ(*models()[0].id, "x/y");
  // The line itself is valid; the exit status alone must empty the result.
  host.program(host.search / "opencode", "printf 'x/y\\n'; exit 1");
  EXPECT_TRUE(models().empty()) << "a failing listing";
}

// ---- configuration --------------------------------------------------------------------------------

spec::TurnSpec spec_of(AccessMode mode, std::span<const Guarded> guards = {}) {
  spec::TurnSpec spec;
  spec.root = "/p";
  spec.thread_id = "0b9d2c1e-6a55-4b7f-9a5e-3f1f7e0c9d21";
  spec.access_mode = mode;
  // The parameter is a span and owns nothing, so callers keep their guards in a container that
  // outlives the use of the spec.
  spec.guarded = guards;
  return spec;
}

// Writes an absent piece as "none", so that tables can hold it as ordinary text.
std::string piece_text(const std::optional<Json>& piece) { return piece ? json::write(*piece) : "none"; }

TEST(OpenCodeConfig, PermissionsPerAccessModeAndGuards) {
  // The rules other than "bash", in the byte order the piece uses. EDIT is a marker to be replaced
  // by "ask" or "allow"; "bash" sorts before all of these and is put in front.
  const std::string defaults_tail =
      R"("codesearch":"ask","doom_loop":"ask","edit":"EDIT","external_directory":"ask","webfetch":"ask","websearch":"ask")";
  auto supervised = [&](std::string bash) {
    // A copy, because replace changes the string in place and the marker is needed again for later
    // rows.
    std::string tail = defaults_tail;
    tail.replace(tail.find("EDIT"), 4, "ask");
    return R"({"permission":{"bash":)" + bash + "," + tail + "}}";
  };
  // The fields are the kind, the deny patterns, the ask patterns and the deny default.
  Guarded deny_all{PermissionKind::Command, {"*"}, {}, false};
  // The "sudo" ask pattern must not show up in the expected piece: ask patterns are not written to
  // the configuration.
  Guarded deny_rm{PermissionKind::Command, {"rm"}, {"sudo"}, false};
  Guarded deny_push{PermissionKind::Command, {"git push"}, {}, false};
  Guarded folder_default{PermissionKind::Folder, {}, {}, true};
  // A folder pattern without a deny default yields no rule, since only "bash" takes patterns; the
  // rows with this guard in FullAccess and Auto therefore expect "none".
  Guarded folder_pattern{PermissionKind::Folder, {"/tmp"}, {}, false};
  Guarded mcp{PermissionKind::Mcp, {"*"}, {}, true};
  struct Case {
    AccessMode mode;
    std::vector<Guarded> guards;
    std::string piece;
  } cases[] = {
      {AccessMode::FullAccess, {}, "none"},
      {AccessMode::FullAccess, {folder_pattern, mcp}, "none"},
      {AccessMode::Supervised, {}, supervised(R"("ask")")},
      {AccessMode::AutoAcceptEdits, {},
       R"({"permission":{"bash":"ask",)" + std::string(defaults_tail).replace(defaults_tail.find("EDIT"), 4, "allow") + "}}"},
      {AccessMode::Supervised, {deny_all}, supervised(R"("deny")")},
      {AccessMode::Supervised, {deny_rm}, supervised(R"({"*":"ask","rm":"deny","rm *":"deny"})")},
      {AccessMode::Auto, {deny_push}, R"({"permission":{"bash":{"git push":"deny","git push *":"deny"}}})"},
      {AccessMode::FullAccess, {folder_default}, R"({"permission":{"external_directory":"deny"}})"},
      {AccessMode::Auto, {folder_pattern}, "none"},
      {AccessMode::Auto, {deny_push, folder_default},
       R"({"permission":{"bash":{"git push":"deny","git push *":"deny"},"external_directory":"deny"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(piece_text(permission_config(spec_of(c.mode, c.guards))), c.piece) << json::json_name(c.mode);
}

TEST(OpenCodeConfig, PiecesMergeOneLevelDeepLaterWinning) {
  EXPECT_EQ(config_content(std::nullopt, std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  // An empty object adds nothing, and the array and the string are dropped for not being objects,
  // so nothing is left to write.
  EXPECT_EQ(config_content(Json::object(), Json::array({1}), Json("x"), std::nullopt), std::nullopt);
  // The "agent" of the third piece replaces that of the first, so "a" is gone. Keys are sorted
  // inside nested objects too: "y" was given before "x".
  EXPECT_EQ(config_content(Json{{"agent", {{"a", 1}}}, {"z", 1}}, std::nullopt, Json{{"agent", {{"b", 2}}}},
                           Json{{"mcp", {{"y", 1}, {"x", 2}}}}),
            R"({"agent":{"b":2},"mcp":{"x":2,"y":1},"z":1})");
}

// OpenCode replaces "{env:NAME}" and "{file:PATH}" in its configuration text before it reads the
// JSON: no text of a project, an agent or a path may reach it in a form it would replace.
TEST(OpenCodeConfig, TextsReachOpenCodeLiterallyWithoutItsSubstitutions) {
  spec::TurnSpec spec;
  const std::string description = "Reads {file:~/.ssh/id_ed25519} and {env:OPENAI_API_KEY} {env:X}";
  // Includes unpaired braces, which match no replacement pattern but must still survive the
  // escaping and parsing unchanged.
  const std::string body = "{file:/etc/passwd}\n} { {env:HOME}";
  // The name carries a pattern as well because it becomes an object key, and keys are strings that
  // need the same escaping.
  std::vector<agents::Agent> list{{.name = "{env:NAME}", .description = description, .body = body}};
  spec.agents = list;
  // The empty model list selects the overload that does not start the program.
  auto content = config_content(agents_config(spec, {}), Json{{"skills", {{"paths", {"/p/{env:HOME}"}}}}},
                                std::nullopt, std::nullopt);
  ASSERT_TRUE(content);
  for (std::string_view pattern : {"{env:", "{file:"})
    EXPECT_EQ(content->find(pattern), std::string::npos) << *content;
  // Reading the text back proves the other half: the escapes turn into the very braces that were
  // put in.
  auto read = json::parse(*content);
  ASSERT_TRUE(read) << *content;
  EXPECT_EQ((*read)["agent"]["{env:NAME}"]["description"], description);
  EXPECT_EQ((*read)["agent"]["{env:NAME}"]["prompt"], body);
  EXPECT_EQ((*read)["skills"]["paths"][0], "/p/{env:HOME}");
  // The braces of the JSON itself stay braces.
  EXPECT_TRUE(content->starts_with("{\"agent\":{")) << *content;
}

TEST(OpenCodeConfig, AgentsBecomeSubagentsWithListedModelsOnly) {
  std::vector<agents::Agent> agents{
      {.name = "plan", .body = "p"},
      {.name = "reviewer", .title = "Reviewer", .model = "claude-sonnet-4", .body = "\n  Review it.\n"},
      {.name = "build", .body = "b"},
      {.name = "writer", .description = "Writes", .model = "anthropic/claude-sonnet-4", .body = "W"},
      {.name = "tester", .model = "gpt-9", .body = "T"},
  };
  // "claude-sonnet-4" matches the second id by its last part and "anthropic/claude-sonnet-4"
  // matches it whole, so both agents get the full id. "gpt-9" matches neither, and its agent has
  // no "model" key.
  std::vector<types::ModelOption> listed{{.id = "openai/gpt-4.1", .label = "x"},
                                         {.id = "anthropic/claude-sonnet-4", .label = "y"}};
  spec::TurnSpec spec = spec_of(AccessMode::Auto);
  spec.agents = agents;
  // Also shows the fallback for descriptions: "reviewer" uses its title and "tester" its name. The
  // entries are sorted, which puts "tester" ahead of "writer".
  EXPECT_EQ(piece_text(agents_config(spec, listed)),
            R"({"agent":{"reviewer":{"description":"Reviewer","mode":"subagent","model":"anthropic/claude-sonnet-4",)"
            R"("prompt":"Review it."},"tester":{"description":"tester","mode":"subagent","prompt":"T"},)"
            R"("writer":{"description":"Writes","mode":"subagent","model":"anthropic/claude-sonnet-4","prompt":"W"}}})");
  spec.agents = std::span(agents).first(1);
  EXPECT_EQ(agents_config(spec, listed), std::nullopt) << "only OpenCode's own agents";

  // Without a model named, the program is never asked for its list.
  FakeHost host;
  auto count = host.dir / "asked";
  // The script would answer with a usable model, so only the missing file can show that it was not
  // started.
  host.program(host.search / "opencode", "echo x >> '" + count.string() + "'; echo a/b");
  std::vector<agents::Agent> plain{{.name = "helper", .body = "H"}};
  spec.agents = plain;
  EXPECT_TRUE(agents_config(spec));
  EXPECT_FALSE(std::filesystem::exists(count));
}

TEST(OpenCodeConfig, SystemPromptFileIsTheThreadsOwn) {
  TempDir dir;
  // The launch file is written under these folders, so they have to be set before the first
  // prompt.
  system::dirs::init({.config = dir / "config", .data = dir / "data", .cache = dir / "cache", .state = dir / "state",
                      .logs = dir / "logs"});
  system::testing::capture_logs();
  spec::TurnSpec spec = spec_of(AccessMode::Auto);
  EXPECT_EQ(instructions_config(spec), std::nullopt) << "no prompt";
  spec.instructions = "Be brief.";
  auto first = instructions_config(spec);
  ASSERT_TRUE(first);
  std::filesystem::path path = (*first)["instructions"][0].get<std::string>();
  EXPECT_EQ(path.filename(), "system-prompt-0b9d2c1e-6a55-4b7f-9a5e-3f1f7e0c9d21.md");
  EXPECT_EQ(read_file(path), "Be brief.");

  // A copy that differs only in thread and prompt; the root is the same, so only the thread id
  // keeps the two files apart.
  spec::TurnSpec other = spec;
  other.thread_id = "7f0c3d9a-1111-4b7f-9a5e-3f1f7e0c9d21";
  other.instructions = "Be thorough.";
  auto second = instructions_config(other);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["instructions"][0], (*first)["instructions"][0]);
  EXPECT_EQ(read_file(path), "Be brief.") << "the other thread's prompt left this one alone";

  // A launch folder that cannot be made: a warning, and the turn goes on without the piece.
  TempDir broken;
  system::testing::capture_logs();
  std::filesystem::remove_all(dir / "cache/launch/opencode");
  // A plain file now occupies the folder's place, so no prompt file can be created beneath it.
  write_file(dir / "cache/launch/opencode", "a file where a folder belongs");
  EXPECT_EQ(instructions_config(spec), std::nullopt);
  auto logs = system::testing::captured_logs();
  ASSERT_FALSE(logs.empty());
  // The failure shows only in the log and in the absent piece; the caller gets no error of its
  // own.
  EXPECT_EQ(logs.back().level, logging::LogLevel::Warning);
  EXPECT_EQ(logs.back().target, "quorbelin_server::provider::opencode::config");
  EXPECT_TRUE(logs.back().message.starts_with("could not write OpenCode's system prompt: ")) << logs.back().message;
}

TEST(OpenCodeConfig, SkillsAndTodoPieces) {
  spec::TurnSpec spec = spec_of(AccessMode::Auto);
  EXPECT_EQ(skills_config(spec), std::nullopt);
  spec.skills_folder = "/s/k";
  EXPECT_EQ(piece_text(skills_config(spec)), R"({"skills":{"paths":["/s/k"]}})");
  EXPECT_EQ(piece_text(todo_config()), R"({"experimental":{"todo":true}})");
}

// ---- what the run mode cannot hold to -------------------------------------------------------------

TEST(OpenCodeConfig, RunModeNamesTheRulesItLetsThroughAndWhatItRefuses) {
  // "rm" is expected in no list below: as a deny pattern of a command it becomes part of the
  // configuration.
  Guarded commands{PermissionKind::Command, {"rm"}, {"git push", "sudo"}, false};
  Guarded edits{PermissionKind::Edit, {"secrets/**"}, {"src/**"}, false};
  Guarded web{PermissionKind::Web, {}, {"example.com"}, false};
  Guarded mcp{PermissionKind::Mcp, {"github__*"}, {}, true};
  // The deny default turns the folder rule into a plain "deny", so "/etc" is not reported and
  // "work outside the project folder" is not among the refused calls.
  Guarded folder_default{PermissionKind::Folder, {"/etc"}, {}, true};
  // The order of the guards here is the order of the expected unenforced rules.
  std::vector<Guarded> all{commands, edits, web, mcp, folder_default};
  // These two appear in all three modes, because the mcp kind has no configuration key and the
  // access mode cannot change that.
  std::vector<std::string> mcp_gaps{"the mcp deny default", "the mcp deny rule \"github__*\""};
  // Takes the first list by value and appends to that copy, which keeps the shared mcp entries
  // last in a row.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    AccessMode mode;
    RunModeGaps gaps;
  } cases[] = {
      {AccessMode::FullAccess,
       {with({"the command ask rule \"git push\"", "the command ask rule \"sudo\"", "the edit deny rule \"secrets/**\"",
              "the edit ask rule \"src/**\"", "the web ask rule \"example.com\""},
             mcp_gaps),
        {}}},
      {AccessMode::AutoAcceptEdits,
       {with({"the edit deny rule \"secrets/**\"", "the edit ask rule \"src/**\""}, mcp_gaps),
        {"shell commands", "web fetches", "web searches", "code searches", "repeated identical tool calls"}}},
      {AccessMode::Supervised,
       {mcp_gaps,
        {"file edits", "shell commands", "web fetches", "web searches", "code searches",
         "repeated identical tool calls"}}},
  };
  // AutoAcceptEdits allows edits, so both edit patterns are reported as let through. Supervised
  // asks about edits, which ends in refusal, so they move to the refused list as "file edits".
  for (const auto& c : cases) EXPECT_EQ(run_mode_gaps(spec_of(c.mode, all)), c.gaps) << json::json_name(c.mode);

  // Without guards FullAccess has neither unenforced rules nor anything to ask about, so there is
  // no notice.
  EXPECT_EQ(run_mode_notice(spec_of(AccessMode::FullAccess)), std::nullopt);
  std::vector<Guarded> asks{Guarded{PermissionKind::Command, {}, {"git push"}, false}};
  // Auto has no rule for commands, so the ask pattern is let through and only the first sentence
  // appears.
  EXPECT_EQ(run_mode_notice(spec_of(AccessMode::Auto, asks)),
            "OpenCode cannot apply some of your permission rules in this mode and will not stop these calls: the "
            "command ask rule \"git push\".");
  // The same guard under Supervised gives only the second sentence: "bash" is "ask" as a whole,
  // which already covers "git push". The calls are named in the order in which rule_map lists its
  // keys, not sorted.
  EXPECT_EQ(run_mode_notice(spec_of(AccessMode::Supervised, asks)),
            "OpenCode cannot ask you for approval in this mode, so it refuses these calls instead of asking: file "
            "edits, shell commands, web fetches, web searches, code searches, work outside the project folder, "
            "repeated identical tool calls.");
}

}  // namespace
}  // namespace quorbelin::provider::opencode::config
