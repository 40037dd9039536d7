#include "agents/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "skills/skills.h"
#include "system/dirs.h"
#include "system/test_support.h"

namespace quorbelin::agents {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;

std::vector<std::string> names(const Agents& agents) {
  std::vector<std::string> out;
  for (const auto& a : agents) out.push_back(a.name);
  return out;
}

Agent agent(std::string name, std::string body, bool primary = false) {
  return Agent{.name = std::move(name), .primary = primary, .path = "/a.md", .body = std::move(body)};
}

TEST(AgentNames, LettersAndDigitsJoinedByDashOrUnderscore) {
  for (const char* name : {"reviewer", "a1", "code_review-2", "a__b", "Z"}) EXPECT_TRUE(summonable(name)) << name;
  for (const char* name : {"1st", "-x", "x-", "x_", "a--b", "ä", "", "a b", "a.b"}) EXPECT_FALSE(summonable(name)) << name;
}

TEST(AgentFiles, NamesFrontMatterAndBodiesAreReadAsWritten) {
  TempDir dir;
  write_file(dir / "Reviewer.md", "---\nname: Reviewer\ndescription: Reviews\nmode: primary\n---\nBe strict.\n");
  write_file(dir / "coder.md", "---\nname: Code Reviewer\nmodel: openai/gpt-x\nmode: Primary\n---\n\n  Write code.  \n");
  write_file(dir / "plain.md", "No front matter.\n");
  write_file(dir / "open.md", "---\nname: open\nnever closed\n");
  write_file(dir / "bare.md", "---\nmode: primary\n---");
  write_file(dir / "notes.txt", "x");
  write_file(dir / "bad name.md", "x");
  write_file(dir / ".md", "x");
  write_file(dir / "latin.md", "\xff\xfe not UTF-8");
  stdfs::create_directories(dir / "sub.md");
  write_file(dir / "nested" / "inner.md", "x");

  Agents agents = load(dir.path());
  ASSERT_THAT(names(agents), ::testing::ElementsAre("Reviewer", "bare", "coder", "open", "plain"));
  EXPECT_EQ(agents[0], (Agent{"Reviewer", std::nullopt, "Reviews", std::nullopt, true, (dir / "Reviewer.md").string(),
                              "Be strict.\n"}));
  EXPECT_EQ(agents[2].title, "Code Reviewer");
  EXPECT_EQ(agents[2].model, "openai/gpt-x");
  EXPECT_FALSE(agents[2].primary) << "mode is compared exactly";
  EXPECT_EQ(agents[2].body, "\n  Write code.  \n") << "not trimmed";
  EXPECT_EQ(agents[1].body, "") << "no line break after the closing line";
  EXPECT_TRUE(agents[1].primary);
  EXPECT_EQ(agents[3].body, "---\nname: open\nnever closed\n");
  EXPECT_EQ(agents[4].body, "No front matter.\n");
  EXPECT_EQ(load(dir / "missing"), Agents{});
}

TEST(AgentSummons, MessagesNamingAgentsGetTheirInstructions) {
  Agents agents{agent("planner", " Plan first. ", true), agent("lead", "Lead.", true), agent("reviewer", "Review.\n")};
  const std::string review_block =
      "<agent name=\"reviewer\">\nFor this message, act as the reviewer agent and follow these instructions:\n\nReview.\n</agent>";
  struct Case {
    std::string message;
    RoleInstruction instruction;
    std::string text;
    std::optional<std::string> role;
  };
  const Case cases[] = {
      {"Please &reviewer, check this.", {}, "Please &reviewer, check this.\n\n" + review_block, std::nullopt},
      {"&reviewer &reviewer", {}, "&reviewer &reviewer\n\n" + review_block, std::nullopt},
      {"a&reviewer &nobody", {}, "a&reviewer &nobody", std::nullopt},
      {"no mention", {}, "no mention", std::nullopt},
      {"&planner then &lead",
       {},
       "&planner then &lead\n\n<agent name=\"planner\">\nFor this message, act as the planner agent and follow these "
       "instructions:\n\nPlan first.\n</agent>\n\n<agent name=\"lead\">\nFrom now on in this chat, act as the lead agent "
       "and follow these instructions:\n\nLead.\n</agent>",
       "lead"},
      {"go on", RoleInstruction::keep("planner"),
       "go on\n\n<agent name=\"planner\">\nIn this chat, act as the planner agent and follow these instructions:\n\nPlan "
       "first.\n</agent>",
       std::nullopt},
      {"go on\n\n<agent name=\"planner\">\nIn this chat, ...", RoleInstruction::keep("planner"),
       "go on\n\n<agent name=\"planner\">\nIn this chat, ...", std::nullopt},
      {"go on", RoleInstruction::keep("gone"), "go on", std::nullopt},
      {"go on", RoleInstruction::cleared(), "go on\n\n" + std::string(kRoleCleared), std::nullopt},
      {"go on\n\n" + std::string(kRoleCleared), RoleInstruction::cleared(), "go on\n\n" + std::string(kRoleCleared),
       std::nullopt},
      // A summoned primary agent replaces the kept role's block.
      {"&lead now", RoleInstruction::keep("planner"),
       "&lead now\n\n<agent name=\"lead\">\nFrom now on in this chat, act as the lead agent and follow these "
       "instructions:\n\nLead.\n</agent>",
       "lead"},
      // Mentions in blocks that were appended earlier do not summon.
      {"hi\n\n<agent name=\"x\">&reviewer</agent>", {}, "hi\n\n<agent name=\"x\">&reviewer</agent>", std::nullopt},
  };
  for (const Case& c : cases) {
    auto [text, role] = summon(agents, c.message, c.instruction);
    EXPECT_EQ(text, c.text) << c.message;
    EXPECT_EQ(role, c.role) << c.message;
  }
  EXPECT_EQ(kRoleCleared.size(), 103u);
}

TEST(AgentLibrary, SipHashOneThreeWithZeroKeys) {
  // Values from an independent SipHash-1-3 with both keys zero (Python's string hash with
  // PYTHONHASHSEED=0), over the text and the 0xFF byte that ends it.
  EXPECT_EQ(siphash13("\xff"), 0x30406ea523c53defULL);
  EXPECT_EQ(siphash13("/work/p\xff"), 0x992bcc87bd7a371aULL);
  EXPECT_EQ(siphash13("abcdefgh\xff"), 0x5cd7657fa7f96c16ULL);
  EXPECT_EQ(siphash13("abcdefghijklmnop-project/root\xff"), 0xfe6f943851deb041ULL);
}

TEST(AgentLibrary, LaunchFilesAreWrittenOnlyWhenTheirContentsChange) {
  TempDir dir;
  system::dirs::init({.config = dir / "config", .data = dir / "data", .cache = dir / "cache", .state = dir / "state",
                      .logs = dir / "logs"});
  auto path = launch_file("claude", "/work/p", "agents.json", "{}");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / "cache/launch/claude/agents/992bcc87bd7a371a/agents.json");
  struct stat first {};
  ::stat(path->c_str(), &first);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(launch_file("claude", "/work/p", "agents.json", "{}"), *path);
  struct stat second {};
  ::stat(path->c_str(), &second);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(launch_file("claude", "/work/p", "agents.json", "{\"a\":1}"), *path);
  EXPECT_EQ(read_file(*path), "{\"a\":1}");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path->parent_path()), {}), 1) << "no temporary file left";

  write_file(dir / "cache" / "launch" / "codex", "a file where a folder belongs");
  EXPECT_FALSE(launch_file("codex", "/work/p", "a.toml", "x"));
}

TEST(AgentLibrary, CreatesFromTheTemplateOnceAndShadowsWithProjectAgents) {
  TempDir dir;
  auto library = Library::open(dir / "app");
  EXPECT_EQ(library->folder(), dir / "app" / "agents");
  auto made = library->create("reviewer");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(read_file(*made),
            "---\nname: reviewer\ndescription:\nmode: subagent\nmodel:\n---\n\nInstructions for the reviewer agent.\n");
  EXPECT_EQ(library->create("reviewer"), std::unexpected(std::string("There is already an agent named reviewer")));
  for (const char* bad : {"1st", "a--b", "../x"})
    EXPECT_EQ(library->create(bad),
              std::unexpected(std::string("Use letters and digits joined by - or _, starting with a letter")));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(library->folder()), {}), 1);

  write_file(library->folder() / "planner.md", "---\ndescription: global\n---\n");
  library->reload();
  stdfs::path root = dir / "project";
  write_file(root / ".quorbelin/agents/planner.md", "---\ndescription: project\n---\n");
  write_file(root / ".quorbelin/agents/local.md", "local");
  Agents available = library->available(root);
  ASSERT_THAT(names(available), ::testing::ElementsAre("local", "planner", "reviewer"));
  EXPECT_EQ(available[1].description, "project");
  EXPECT_EQ((*library->list())[0].description, "global") << "the person's own list is unchanged";
}

TEST(AgentLibrary, TheWatcherReloadsOncePerChangeAndNotForAnUnchangedSave) {
  clock::testing::Manual time;
  TempDir dir;
  auto library = Library::open(dir.path());
  ASSERT_TRUE(library->watcher()) << "the agents folder is not watched";
  std::atomic<int> calls{0};
  SharedAgents seen;
  std::mutex mutex;
  library->subscribe([&](const SharedAgents& list) {
    std::lock_guard lock(mutex);
    seen = list;
    ++calls;
  });
  auto described = [&](const std::string& description) {
    std::lock_guard lock(mutex);
    return seen && seen->size() == 1 && (*seen)[0].description == description;
  };
  // Each save is judged on its own: once the watcher has taken its events, the quiet time passes.
  auto save = [&](const std::string& text) {
    write_file(library->folder() / "reviewer.md", text);
    ASSERT_TRUE(system::testing::eventually(
        [&] { return library->watcher()->idle() && time.sleepers() >= 1; }, system::testing::kStuck, 1ms))
        << "the save never reached the watcher";
    time.advance(skills::kSettle);
  };
  save("---\ndescription: one\n---\nBody\n");
  EXPECT_TRUE(described("one")) << "the new agent file was not read";
  EXPECT_EQ(calls.load(), 1);
  save("---\ndescription: one\n---\nBody\n");
  EXPECT_EQ(calls.load(), 1) << "an unchanged save reloads nothing new";
  save("---\ndescription: two\n---\nBody\n");
  EXPECT_TRUE(described("two")) << "the changed agent file was not read";
  EXPECT_EQ(calls.load(), 2) << "one reload per change";
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].description, "two");
  EXPECT_EQ(library->list(), seen);
}

}  // namespace
}  // namespace quorbelin::agents
