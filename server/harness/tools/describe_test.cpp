/*
 * Checks the tool names, schema lists, summaries and approvals with tables of cases, each walked
 * by a loop that prints the failing case. Names, shown paths and summaries are plain text work and
 * use made-up paths such as /p/q. The schema lists are compared with files in the source tree,
 * which an environment variable has to locate. Approvals depend on symbolic links, so their
 * fixture builds a small project with links in a temporary folder and points HOME at it before any
 * case runs.
 */
#include "harness/tools/describe.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "computer/enabled.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::harness::tools::describe {
namespace {

namespace stdfs = std::filesystem;
using permissions::decide::Target;
using permissions::types::PermissionKind;
using system::testing::read_file;
using system::testing::SavedEnv;
using system::testing::TempDir;
using system::testing::write_file;
using threads::types::AccessMode;

// The table repeats the whole mapping, so a changed or dropped name fails here. The last rows pin
// the fallback: a prefix, an added letter or another letter case must not match.
TEST(DisplayName, BuiltInToolsGoByTheInterfaceNamesAndOthersKeepTheirOwn) {
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {"read_file", "Read"},         {"edit_file", "Edit"},           {"write_file", "Write"},
      {"list_dir", "LS"},            {"glob", "Glob"},                {"grep", "Grep"},
      {"bash", "Bash"},              {"fetch_url", "WebFetch"},       {"ask_user", "AskUserQuestion"},
      {"update_plan", "TodoWrite"},  {"propose_plan", "ExitPlanMode"}, {"job_output", "JobOutput"},
      {"job_kill", "JobKill"},       {"job_list", "JobList"},         {"computer_screenshot", "Screenshot"},
      {"computer_move", "MoveMouse"}, {"computer_click", "Click"},    {"computer_type", "Type"},
      {"computer_key", "PressKey"},  {"computer_scroll", "Scroll"},
      // Unchanged: tools shown under their own names, other letter case, prefixes, the empty name.
      {"request_secret", "request_secret"}, {"mcp__github__read_file", "mcp__github__read_file"},
      {"Read_File", "Read_File"},    {"read_files", "read_files"},    {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.name), c.shown) << c.name;
}


// The tool lists as the model gets them, checked against lists written out by hand.
std::string expected_list(const char* file) {
  // Both failures come back as text instead of stopping the test. Neither can equal a tool list,
  // so the comparison fails and prints the reason beside the list it got.
  const char* source = std::getenv("QUORBELIN_TEST_SOURCE");
  if (!source) return "(QUORBELIN_TEST_SOURCE names the source tree)";
  // Parsed and written again, so the layout of the file on disk plays no part and both sides come
  // from the same writer.
  auto parsed = json::parse(read_file(stdfs::path(source) / "server/harness/tools/testdata" / file));
  return parsed ? json::write(*parsed) : parsed.error();
}

// For nested values in the tables. In nlohmann's brace lists, a list made up of pairs that start
// with a string turns into an object, so an array holding objects is clearer as JSON text.
Json parsed(std::string_view text) { return json::parse(text).value(); }

std::string tool_name(const Json& definition) { return definition["function"]["name"].get<std::string>(); }

// Plan mode appears with the computer flag off and on and expects the same file both times, since
// the flag must not matter while planning. `last` pins the order in which the groups are appended,
// which the count alone would not show.
TEST(Definitions, EachPlanAndComputerSettingGivesItsListByteForByte) {
  struct Case {
    bool plan;
    bool computer;
    const char* file;
    size_t count;
    const char* last;
  } cases[] = {
      {true, false, "tools-plan.json", 9, "propose_plan"},
      {true, true, "tools-plan.json", 9, "propose_plan"},
      {false, false, "tools.json", 14, "job_list"},
      {false, true, "tools-computer.json", 20, "computer_scroll"},
  };
  // The flag is shared by the whole process and definitions reads it on each call, so every case
  // sets it first, and the value found here is put back after the loop.
  bool was = computer::ENABLED.load();
  for (const auto& c : cases) {
    computer::ENABLED = c.computer;
    Json tools = definitions(c.plan);
    std::string text = json::write(tools);
    EXPECT_EQ(text, expected_list(c.file)) << c.file << " computer " << c.computer;
    EXPECT_EQ(json::write(definitions(c.plan)), text) << "a second call gives the same text";
    // An ASSERT, because back() on the next line is undefined for an empty array.
    ASSERT_EQ(tools.size(), c.count) << c.file;
    EXPECT_EQ(tool_name(tools.back()), c.last);
    for (const Json& tool : tools) {
      std::string name = tool_name(tool);
      // These tools can be called without arguments, so their schema must leave "required" out
      // altogether and not carry an empty array.
      if (name == "list_dir" || name == "job_list" || name == "computer_screenshot") {
        EXPECT_FALSE(tool["function"]["parameters"].contains("required")) << name;
      }
      // Reads as an implication: where the screen tools are not offered, no name may start with
      // "computer_".
      EXPECT_TRUE((c.computer && !c.plan) || !name.starts_with("computer_")) << name;
    }
  }
  computer::ENABLED = was;
}

// The rows cover what a comparison by characters would get wrong: /a/bc is not inside /a/b, and
// doubled or trailing slashes change nothing. No path has to exist, since shown never looks at the
// disk.
TEST(Shown, APathInsideTheRootIsNamedFromItAndAnyOtherWhole) {
  struct Case {
    const char* path;
    const char* root;
    std::string shown;
  } cases[] = {
      {"/a/b", "/a/b", ""},
      {"/a/b/", "/a/b", ""},
      {"/a/bc", "/a/b", "/a/bc"},
      {"/a", "/a/b", "/a"},
      {"/a/b/c/d.txt", "/a/b", "c/d.txt"},
      {"/a/b/c/d.txt", "/a/b/", "c/d.txt"},
      {"/a//b///c//d.txt", "/a/b", "c/d.txt"},
      {"/a/b/./c", "/a/b", "c"},
      {"/a/b/../c", "/a/b", "../c"},  // ".." is a name like any other: nothing is folded
      {"/x/\xff.txt", "/a/b", "/x/\xEF\xBF\xBD.txt"},
      {"/a/b/\xff", "/a/b", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.path, c.root), c.shown) << c.path << " in " << c.root;
}

// Rows with a number, an array or a missing key where a text is expected show that malformed
// arguments shorten the summary or leave it empty instead of throwing.
TEST(Summary, TheMainArgumentOnOneLineOfAtMost120Characters) {
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";  // é, two bytes each
  // After folding this is "x", one space and 300 accents. The cut at 120 characters leaves 118
  // accents, which is why the expected text takes 118 * 2 = 236 bytes of them.
  std::string long_command = "x\n\n\t" + accents;
  struct Case {
    const char* name;
    Json arguments;
    std::string summary;
  } cases[] = {
      {"list_dir", {{"path", "."}}, ""},
      {"list_dir", Json::object(), ""},
      {"read_file", {{"path", "src/../lib/a.rs"}}, "lib/a.rs"},
      {"read_file", {{"path", "/etc/hosts"}}, "/etc/hosts"},
      {"write_file", {{"path", 7}}, ""},
      {"read_file", Json::array({"a.rs"}), ""},
      {"bash", {{"command", "cd src\n\tmake   all  \r\n"}}, "cd src make all"},
      {"bash", {{"command", long_command}}, "x " + accents.substr(0, 118 * 2)},
      {"bash", {{"command", "a\xC2\xA0\xE2\x80\x83" "b\xE3\x80\x80"}}, "a b"},  // no-break, em and ideographic spaces
      {"bash", {{"command", 5}}, ""},
      {"grep", {{"pattern", "fn  main"}, {"path", "src"}}, "fn main"},
      {"glob", {{"pattern", "**/*.rs"}}, "**/*.rs"},
      {"fetch_url", {{"url", "https://example.com/a"}}, "https://example.com/a"},
      {"job_output", {{"job_id", "j1"}}, "j1"},
      {"job_kill", {{"job_id", "j2"}}, "j2"},
      {"computer_type", {{"text", "hello\nworld"}}, "hello world"},
      {"ask_user", parsed(R"({"questions":[{"question":"Which one?"},{"question":"No"}]})"), "Which one?"},
      {"ask_user", {{"questions", Json::array()}}, ""},
      {"ask_user", {{"questions", "Which?"}}, ""},
      {"ask_user", parsed(R"({"questions":[{"header":"H"}]})"), ""},
      {"computer_key", parsed(R"({"key":"a","modifiers":["ctrl","shift"]})"), "ctrl+shift+a"},
      {"computer_key", parsed(R"({"modifiers":["ctrl"]})"), "ctrl+"},
      {"computer_key", {{"key", "enter"}}, "enter"},
      {"computer_key", parsed(R"({"key":"x","modifiers":[1,"alt"]})"), "alt+x"},
      {"computer_key", {{"key", "x"}, {"modifiers", "ctrl"}}, "x"},
      {"computer_click", {{"x", 10}, {"y", 20}}, "10, 20"},
      {"computer_move", {{"x", "10"}, {"y", 2.5}}, "10, 2.5"},
      {"computer_move", {{"x", true}}, ","},
      {"computer_scroll", {{"amount", 3}}, "3 null"},
      {"computer_scroll", {{"amount", -2}, {"horizontal", true}}, "-2 true"},
      {"computer_scroll", {{"amount", 3}, {"horizontal", "yes"}}, "3 \"yes\""},
      {"job_list", {{"path", "a"}}, ""},
      {"update_plan", {{"path", "a"}}, ""},
      {"propose_plan", {{"plan", "# Plan"}}, ""},
      {"computer_screenshot", {{"path", "a"}}, ""},
      {"mcp__srv__look", parsed(R"({"b":1,"a":"two  words"})"), R"({"a":"two words","b":1})"},
      {"mcp__srv__look", parsed(R"({"z":{"y":1,"x":[true,null]}})"), R"({"z":{"x":[true,null],"y":1}})"},
      {"mcp__srv__look", parsed(R"([1,"a"])"), R"([1,"a"])"},
      {"mcp__", Json::object(), "{}"},
      {"mcp_x", {{"path", "a"}}, "a"},  // not an MCP tool: read as any other name
      {"request_secret", {{"label", "GitHub token"}}, ""},
  };
  // Paths resolve against /p/q, so "." is the root and gives an empty summary, while
  // "src/../lib/a.rs" gives "lib/a.rs".
  for (const auto& c : cases)
    EXPECT_EQ(summary(c.name, c.arguments, "/p/q"), c.summary) << c.name << " " << json::write(c.arguments);
}

// Approvals are judged on a real project folder: the path rules follow links on disk.
class ApprovalTest : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so links that one test adds do not reach another.
  // The project is p/q inside the temporary folder, with "outside" beside p, so that "../x" leaves
  // the project but stays in the temporary folder.
  void SetUp() override {
    ::setenv("HOME", dir.path().c_str(), 1);  // the project lies inside the home folder
    stdfs::create_directories(root / "b");
    stdfs::create_directories(dir / "outside");
    write_file(root / "b" / "real.txt", "in");
    write_file(dir / "outside" / "secret.txt", "out");
    stdfs::create_directory_symlink(dir / "outside", root / "notes");
    stdfs::create_symlink(dir / "outside" / "secret.txt", root / "link.txt");
    // The one link with a relative target, read from the folder holding it. It stays in the
    // project, which shows that links as such are not refused.
    stdfs::create_symlink("b/real.txt", root / "inner.txt");
    // The target is never created. Writing through this link would create it outside the project,
    // so the approval has to follow a link that leads to nothing.
    stdfs::create_symlink(dir / "outside" / "missing.txt", root / "dangling.txt");
  }

  std::string at(const stdfs::path& path) const { return path.string(); }

  SavedEnv env{"HOME"};
  TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it.
  stdfs::path root = dir / "p" / "q";
};

// Fills the resources in directly and does not go through Target::of, so the expected values do
// not depend on the code that approval uses, and an empty list can be written.
Target target(PermissionKind kind, std::vector<std::string> resources) { return {kind, std::move(resources)}; }

TEST_F(ApprovalTest, EachToolAsksByItsPathItsKindAndTheAccessMode) {
  // Whether each mode asks: supervised, auto-accept-edits, auto, full-access.
  using Asks = std::array<bool, 4>;
  // Three patterns cover the whole table: paths outside the project ask in all modes but full
  // access, edits inside it and web fetches ask when supervised, and commands and the screen ask
  // until auto.
  constexpr Asks kUnlessFull{true, true, true, false};
  constexpr Asks kSupervised{true, false, false, false};
  constexpr Asks kUntilAuto{true, true, false, false};
  struct Want {
    std::string title, detail;
    Target target;
    // False here still expects an Approval, with `ask` off. A call that needs no consent at all is
    // a Case without a Want.
    Asks asks;
  };
  struct Case {
    const char* name;
    Json arguments;
    std::optional<Want> want;
  };
  std::string home = dir.path().string();
  std::string outside = (dir / "outside").string();
  // The row with the long run of ".." expects "/", so the temporary project must not lie more
  // levels deep than that run climbs. Rows through "notes" expect the link's own path in the
  // target, not the place it leads to.
  std::vector<Case> cases = {
      // Reads inside the project need nothing.
      {"read_file", {{"path", "b/real.txt"}}, std::nullopt},
      {"list_dir", {{"path", at(root)}}, std::nullopt},
      {"list_dir", {{"path", "~"}}, std::nullopt},  // a lone tilde is an ordinary name
      {"grep", {{"pattern", "x"}}, std::nullopt},
      // Outside the project: lexically, with "..", and under the home folder.
      {"read_file", {{"path", "/etc/hosts"}},
       Want{"Read outside the project", "/etc/hosts", target(PermissionKind::Folder, {"/etc"}), kUnlessFull}},
      {"read_file", {{"path", "../../../../../../../../../.."}},
       Want{"Read outside the project", "/", target(PermissionKind::Folder, {"/"}), kUnlessFull}},
      {"write_file", {{"path", "../x"}},
       Want{"Change a file outside the project", at(dir / "p" / "x"), target(PermissionKind::Edit, {at(dir / "p" / "x")}),
            kUnlessFull}},
      {"edit_file", {{"path", "~/notes.md"}},
       Want{"Change a file outside the project", home + "/notes.md", target(PermissionKind::Edit, {home + "/notes.md"}),
            kUnlessFull}},
      {"list_dir", {{"path", "~/"}}, Want{"Read outside the project", home, target(PermissionKind::Folder, {home}), kUnlessFull}},
      {"glob", {{"pattern", "*"}, {"path", "/etc"}},
       Want{"Read outside the project", "/etc", target(PermissionKind::Folder, {"/etc"}), kUnlessFull}},
      {"grep", {{"pattern", "x"}, {"path", "../qq"}},
       Want{"Read outside the project", at(dir / "p" / "qq"), target(PermissionKind::Folder, {at(dir / "p" / "qq")}),
            kUnlessFull}},
      // Edits inside the project.
      {"edit_file", {{"path", "../q/b/real.txt"}},
       Want{"Edit a file", "b/real.txt", target(PermissionKind::Edit, {at(root / "b/real.txt")}), kSupervised}},
      {"write_file", {{"path", "new/c.txt"}},
       Want{"Write a file", "new/c.txt", target(PermissionKind::Edit, {at(root / "new/c.txt")}), kSupervised}},
      {"edit_file", Json::object(), Want{"Edit a file", "", target(PermissionKind::Edit, {}), kSupervised}},
      {"write_file", {{"path", 3}}, Want{"Write a file", "", target(PermissionKind::Edit, {}), kSupervised}},
      // Links: where a path really leads decides, while the texts keep the path as written.
      {"read_file", {{"path", "notes/secret.txt"}},
       Want{"Read outside the project", at(root / "notes/secret.txt"), target(PermissionKind::Folder, {at(root / "notes")}),
            kUnlessFull}},
      {"list_dir", {{"path", "notes"}},
       Want{"Read outside the project", at(root / "notes"), target(PermissionKind::Folder, {at(root / "notes")}),
            kUnlessFull}},
      {"write_file", {{"path", "link.txt"}},
       Want{"Change a file outside the project", at(root / "link.txt"), target(PermissionKind::Edit, {at(root / "link.txt")}),
            kUnlessFull}},
      {"write_file", {{"path", "dangling.txt"}},
       Want{"Change a file outside the project", at(root / "dangling.txt"),
            target(PermissionKind::Edit, {at(root / "dangling.txt")}), kUnlessFull}},
      {"write_file", {{"path", "notes/new/deeper.txt"}},
       Want{"Change a file outside the project", at(root / "notes/new/deeper.txt"),
            target(PermissionKind::Edit, {at(root / "notes/new/deeper.txt")}), kUnlessFull}},
      {"read_file", {{"path", "inner.txt"}}, std::nullopt},
      {"edit_file", {{"path", "inner.txt"}},
       Want{"Edit a file", "inner.txt", target(PermissionKind::Edit, {at(root / "inner.txt")}), kSupervised}},
      {"read_file", {{"path", outside + "/../p/q/b/real.txt"}}, std::nullopt},
      // Commands, web pages and the screen are asked as what they are, whatever "path" they carry.
      {"bash", {{"command", "ls  -la"}},
       Want{"Run a command", "ls  -la", target(PermissionKind::Command, {"ls  -la"}), kUntilAuto}},
      {"bash", {{"command", "cat x"}, {"path", "/etc"}},
       Want{"Run a command", "cat x", target(PermissionKind::Command, {"cat x"}), kUntilAuto}},
      {"bash", {{"command", " \t"}}, Want{"Run a command", " \t", target(PermissionKind::Command, {}), kUntilAuto}},
      {"bash", Json::array({"ls"}), Want{"Run a command", "", target(PermissionKind::Command, {}), kUntilAuto}},
      {"fetch_url", {{"url", "https://example.com"}, {"path", "/etc"}},
       Want{"Fetch a web page", "https://example.com", target(PermissionKind::Web, {"https://example.com"}), kSupervised}},
      {"fetch_url", Json::object(), Want{"Fetch a web page", "", target(PermissionKind::Web, {}), kSupervised}},
      {"computer_screenshot", {{"path", "/etc"}},
       Want{"Look at the screen", "the whole screen", target(PermissionKind::Screen, {"screen"}), kUntilAuto}},
      {"computer_click", {{"x", 1}, {"y", 2}},
       Want{"Use the screen", "the whole screen", target(PermissionKind::Screen, {"screen"}), kUntilAuto}},
      {"computer_key", {{"key", "a"}},
       Want{"Use the screen", "the whole screen", target(PermissionKind::Screen, {"screen"}), kUntilAuto}},
      // Nothing to approve, even with a path outside.
      {"ask_user", {{"path", "/etc"}}, std::nullopt},
      {"request_secret", {{"label", "x"}, {"path", "/etc"}}, std::nullopt},
      {"update_plan", {{"path", "/etc"}}, std::nullopt},
      {"propose_plan", {{"plan", "p"}}, std::nullopt},
      {"job_output", {{"job_id", "j"}, {"path", "/etc"}}, std::nullopt},
      {"job_list", Json::object(), std::nullopt},
      {"mcp__srv__read", {{"path", "/etc"}}, std::nullopt},
      {"Read_File", {{"path", "/etc"}}, std::nullopt},
  };
  // In the order that Asks is indexed by; changing one without the other would compare each mode
  // with the wrong expectation.
  const AccessMode modes[] = {AccessMode::Supervised, AccessMode::AutoAcceptEdits, AccessMode::Auto,
                              AccessMode::FullAccess};
  for (const auto& c : cases)
    for (size_t m = 0; m < 4; ++m) {
      auto got = approval(c.name, c.arguments, modes[m], root);
      std::string what = std::string(c.name) + " " + json::write(c.arguments) + " mode " + std::to_string(m);
      if (!c.want) {
        EXPECT_EQ(got, std::nullopt) << what << ": " << (got ? got->title : "");
        continue;
      }
      // Tested before `got` is read below. Moving on with continue lets the remaining modes and
      // cases still report.
      if (!got) {
        ADD_FAILURE() << what << ": no approval";
        continue;
      }
      // Compares title, detail, target and `ask` at once through the defaulted operator==. The
      // parentheses are needed because the macro would split the braces at their commas.
      EXPECT_EQ(*got, (Approval{c.want->title, c.want->detail, c.want->target, c.want->asks[m]})) << what << ": " << got->title
                                                                                                 << " / " << got->detail;
    }
}

// The root itself is a link here. Were only the path followed, b/real.txt would turn out under
// p/q, not under "project", and each read would be asked as outside.
TEST_F(ApprovalTest, AProjectReachedThroughALinkHoldsItsOwnFiles) {
  stdfs::create_directory_symlink(root, dir / "project");
  stdfs::path through = dir / "project";
  EXPECT_EQ(approval("read_file", {{"path", "b/real.txt"}}, AccessMode::Supervised, through), std::nullopt);
  // The same file by its direct path, which does not begin with the root as written. It still
  // counts as inside because both lead to p/q.
  EXPECT_EQ(approval("read_file", {{"path", at(root / "b/real.txt")}}, AccessMode::Supervised, through), std::nullopt);
  // Auto mode asks for this read as well, since outside the project full access alone turns the
  // question off.
  auto out = approval("read_file", {{"path", "notes/secret.txt"}}, AccessMode::Auto, through);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->title, "Read outside the project");
  // A loop of links has no real location: asked as outside rather than trusted.
  stdfs::create_symlink("loop-b", root / "loop-a");
  // Each link names the other, so the walk swaps loop-a for loop-b and back until the limit on
  // links ends it without a location. Links may be created before their targets exist, so the
  // order of the two calls does not matter.
  stdfs::create_symlink("loop-a", root / "loop-b");
  auto loop = approval("write_file", {{"path", "loop-a"}}, AccessMode::Auto, root);
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->title, "Change a file outside the project");
}

}  // namespace
}  // namespace quorbelin::harness::tools::describe
