/*
 * Checks the skills module from front matter parsing up to the copies in launch folders. The
 * functions that turn text into text run through tables of cases, while listing, settings and sync
 * work on real folder trees with links in them. The watcher tests mix real file events with a
 * clock the test moves by hand, so a change must have reached the watcher's thread before time
 * moves on. Tests that look at launch folders first point `system::dirs` at their own temporary
 * folder, because `cli_dir` and `sync` take no cache path.
 */
#include "skills/skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>

#include "base/clock.h"
#include "settings/settings.h"
#include "system/dirs.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::skills {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ManualClock = clock::testing::Manual;
using system::testing::TempDir;
using system::testing::write_file;
using provider::types::AgentKind;

// Every row is one text and one key for `field`; a nullopt value covers both a missing key and one
// whose value ends up empty.
TEST(FrontMatter, ReadsTheFirstLineOfTheKeyWithItsQuotesAndBlocks) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  };
  // Quote stripping repeats through both kinds of quote, so "''" inside double quotes leaves
  // nothing and counts as absent. A block ends at the first line not indented by a space or tab,
  // and an empty line is such a line: "  one", then a blank, gives just "one".
  const Case cases[] = {
      {"---\nname: deploy\ndescription: Ships it\n---\nbody", "name", "deploy"},
      {"---\nname: deploy\ndescription: Ships it\n---\nbody", "description", "Ships it"},
      {"name: deploy\n", "name", std::nullopt},                       // no front matter
      {"---\nname: \"Deploy it\"\n---\n", "name", "Deploy it"},
      {"---\nname: 'x'\n---\n", "name", "x"},
      {"---\nname: \"''\"\n---\n", "name", std::nullopt},              // only quotes
      {"---\n name: x\n---\n", "name", std::nullopt},                  // indented
      {"---\nName: x\n---\n", "name", std::nullopt},                   // other capitals
      {"---\nname : x\n---\n", "name", std::nullopt},                  // space before the colon
      {"---\nnames: x\n---\n", "name", std::nullopt},
      {"---\nname:\nname: second\n---\n", "name", std::nullopt},       // only the first line counts
      {"---\ndescription: >\n  first line\n\tsecond line\nmodel: m\n---\n", "description", "first line second line"},
      {"---\ndescription: |-\n  one\n\n  after a blank\n---\n", "description", "one"},
      {"---\ndescription: >\nmodel: m\n---\n", "description", std::nullopt},
      {"---\ndescription:\n---\n", "description", std::nullopt},
      {"---\nname: a\r\nmode: primary\r\n---\r\n", "mode", "primary"},
      {"---\nname: open\nmodel: never closed", "model", "never closed"},
      {"---\nname: a\n---\nmodel: below\n", "model", std::nullopt},   // the body is not front matter
      {"---name: same line\n", "name", "same line"},  // the opening line's rest is a line too
  };
  for (const Case& c : cases) EXPECT_EQ(field(c.text, c.key), c.value) << c.text;
}

// `cli_dir` works out a path from the cache folder given to `init` and touches no disk, so even
// the cache folder itself must still be missing afterwards.
TEST(Skills, TheLaunchFolderIsInTheCacheFolder) {
  TempDir dir;
  system::dirs::init({.config = dir / "config", .data = dir / "data", .cache = dir / "cache", .state = dir / "state",
                      .logs = dir / "logs"});
  EXPECT_EQ(cli_dir("codex"), dir / "cache" / "launch" / "codex");
  EXPECT_FALSE(stdfs::exists(dir / "cache")) << "not created";
}

// Records the callback's runs. The callback runs on the watcher's thread while the test reads from
// its own, hence the atomics.
struct Counter {
  std::atomic<int> calls{0};
  std::atomic<clock::Instant> last{};  // by the engine's clock
  // Stands at a use count of 1 when no callback exists; each living copy of the callback adds one,
  // which makes the end of the watcher's thread visible from outside.
  std::shared_ptr<int> held_by_callbacks = std::make_shared<int>();
  // Waits until the callback ran `n` times.
  bool reaches(int n) {
    return system::testing::eventually([&] { return calls >= n; });
  }
  // Waits until the watcher's thread has ended: it let go of its callback.
  bool released() {
    return system::testing::eventually([&] { return held_by_callbacks.use_count() == 1; });
  }
  // The callback holds the token by value but the Counter by plain pointer, so the Counter must
  // outlive every run of it.
  std::function<void()> callback() {
    return [this, held = held_by_callbacks] {
      // The time is stored before the count goes up, so a test that sees the new count also sees
      // the time belonging to it.
      last = clock::now();
      ++calls;
    };
  }
};

// Waits until the watcher's thread has taken every change made so far and waits on the clock
// again: moving the clock on then judges those changes and nothing else.
bool caught_up(const Watcher& watcher, const ManualClock& time) {
  // Both halves are needed. A thread that has taken a change but not yet gone back to waiting
  // would work out its quiet time from a clock already moved on; one that waits with a change
  // still unread would miss that change.
  return system::testing::eventually([&] { return watcher.idle() && time.sleepers() >= 1; }, system::testing::kStuck,
                                     1ms);
}

// The quiet time is far longer than the burst, so a callback during the writes could not be
// mistaken for one that settled.
TEST(SkillsWatch, ABurstOfChangesGivesOneCallbackAfterItSettles) {
  ManualClock time;
  TempDir dir;
  write_file(dir / "a.md", "one");
  Counter counter;
  constexpr auto settle = 1000ms;
  auto watcher = watch(dir.path(), counter.callback(), settle);
  ASSERT_TRUE(watcher) << watcher.error();

  // Reading is not a change.
  for (int i = 0; i < 3; ++i) system::testing::read_file(dir / "a.md");
  // Any event the reads caused has been taken by now, so the full quiet time that follows would
  // bring a callback if reading counted as a change.
  ASSERT_TRUE(caught_up(**watcher, time));
  time.advance(settle);
  EXPECT_EQ(counter.calls, 0);

  // Each write starts the quiet time anew.
  clock::Instant last_write;
  for (int i = 0; i < 6; ++i) {
    // Five steps of 40 ms put the last write 200 ms after the first.
    if (i > 0) time.advance(40ms);
    // The clock stands still until the next advance, so this is also the time at which the watcher
    // takes the write.
    last_write = time.now();
    write_file(dir / "a.md", std::to_string(i));
    ASSERT_TRUE(caught_up(**watcher, time)) << "write " << i << " never reached the watcher";
  }
  // This reaches 1199 ms after the first write, past the 1000 ms that write alone would have
  // needed. No callback here shows that the later writes pushed the deadline back.
  time.advance(settle - 1ms);
  EXPECT_EQ(counter.calls, 0) << "called back before the burst settled";
  // The count is read right after the advance with no waiting, so the test relies on a due
  // callback having run by the time `advance` returns.
  time.advance(1ms);
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(counter.last.load(), last_write + settle);
  // A settled burst is used up: an hour without changes brings no second callback.
  time.advance(1h);
  EXPECT_EQ(counter.calls, 1);

  // Folders made below are watched too.
  stdfs::create_directories(dir / "deploy");
  // Making the folder is a change of its own. Waiting here also lets the watcher start on the new
  // folder before a file is written in it; otherwise the next write could go unnoticed.
  ASSERT_TRUE(caught_up(**watcher, time));
  time.advance(settle);
  EXPECT_EQ(counter.calls, 2);
  write_file(dir / "deploy" / "SKILL.md", "x");
  ASSERT_TRUE(caught_up(**watcher, time));
  time.advance(settle);
  EXPECT_EQ(counter.calls, 3);

  // No change is settling at this point, so the one last callback that a pending change would get
  // is not due either.
  watcher->reset();
  write_file(dir / "a.md", "after");
  // Moving the clock before the thread has ended could let the count be checked too early to prove
  // anything.
  ASSERT_TRUE(counter.released()) << "the watcher's thread never ended";
  time.advance(1h);
  EXPECT_EQ(counter.calls, 3) << "nothing after the watcher is dropped";
}

// Gives no settle time, so the default applies: silent at 199 ms, called at 200 ms.
TEST(SkillsWatch, TheCallbackWaitsTwoHundredMillisecondsOfQuiet) {
  ManualClock time;
  TempDir dir;
  Counter counter;
  auto watcher = watch(dir.path(), counter.callback());
  ASSERT_TRUE(watcher) << watcher.error();
  write_file(dir / "a.md", "x");
  ASSERT_TRUE(caught_up(**watcher, time)) << "the write never reached the watcher";
  time.advance(kSettle - 1ms);
  EXPECT_EQ(counter.calls, 0);
  time.advance(1ms);
  EXPECT_EQ(counter.calls, 1);
}

TEST(SkillsWatch, AFolderThatDoesNotExistCannotBeWatchedAndALinkedOneIsFollowed) {
  TempDir dir;
  stdfs::create_directories(dir / "real");
  stdfs::create_directory_symlink(dir / "real", dir / "link");
  Counter counter;
  // The write below goes to the real folder and not through the link, so the callback shows that
  // the watch sits on the link's target.
  auto linked = watch(dir / "link", counter.callback());
  ASSERT_TRUE(linked) << linked.error();
  write_file(dir / "real" / "a.md", "x");
  // No manual clock here: the 200 ms pass in real time, so the test has to wait for the callback.
  EXPECT_TRUE(counter.reaches(1));

  auto watcher = watch(dir / "missing", [] {});
  ASSERT_FALSE(watcher);
  // The reason carries the system's own text and number for a missing path, and the folder appears
  // as it was given.
  EXPECT_EQ(watcher.error(), "Could not watch " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}

// Links back to a folder being watched, or above it, are not followed: the watch starts at once
// however they multiply, and changes in the real folders still count.
TEST(SkillsWatch, ALinkLeadingBackIsNotFollowed) {
  TempDir dir;
  stdfs::create_directories(dir / "skills/loop/sub");
  // Two links to their own folder double the paths at each level, so a walk that followed them
  // would grow without any new folder to find.
  for (const char* name : {"self", "again"}) stdfs::create_directory_symlink(".", dir / "skills/loop" / name);
  stdfs::create_directory_symlink("..", dir / "skills/loop/up");
  // Resolved from "sub", three steps up is the temporary folder itself, which lies above the
  // watched one; following it would watch things outside the skills folder.
  stdfs::create_directory_symlink("../../..", dir / "skills/loop/sub/top");
  Counter counter;
  auto watcher = watch(dir / "skills", counter.callback());
  ASSERT_TRUE(watcher) << watcher.error();
  stdfs::create_directories(dir / "skills/later");
  // This link appears after the watch has started, so the check for links leading back must also
  // hold for folders added later.
  stdfs::create_directory_symlink("..", dir / "skills/later/up");
  write_file(dir / "skills/loop/sub/a.md", "x");
  EXPECT_TRUE(counter.reaches(1));
}

// The skills of one folder: named by their front matter or folder, sorted by name, each with its
// SKILL.md where links lead; entries without a readable text SKILL.md are not skills.
TEST(SkillsList, NamesPathsAndOrder) {
  TempDir dir;
  write_file(dir / "real/zeta/SKILL.md", "---\nname: Zeta\ndescription: Last\n---\n");
  write_file(dir / "real/b-folder/SKILL.md", "no front matter");
  write_file(dir / "real/a/SKILL.md", "---\nname: beta\n---\n");
  // These two bytes are not valid UTF-8, so the entry is passed over like one without a SKILL.md.
  write_file(dir / "real/binary/SKILL.md", std::string("\xff\xfe", 2));
  write_file(dir / "real/empty/README.md", "x");
  // The same skill is now reachable through two entries, and both are listed: duplicates are not
  // merged.
  stdfs::create_directory_symlink(dir / "real/zeta", dir / "real/linked");
  auto skills = list(dir / "real");
  std::vector<std::string> names;
  for (const auto& skill : skills) names.push_back(skill.name);
  // "Z" (0x5A) sorts before "b" (0x62), and "b-folder" before "beta" because "-" (0x2D) is lower
  // than "e" (0x65).
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "Zeta", "b-folder", "beta"})) << "byte order: capitals first";
  std::string zeta = stdfs::canonical(dir / "real/zeta/SKILL.md").string();
  EXPECT_EQ(skills[0].path, zeta);
  EXPECT_EQ(skills[1].path, zeta) << "links resolved";
  EXPECT_EQ(skills[0].description, "Last");
  EXPECT_TRUE(skills[0].enabled);
  EXPECT_EQ(skills[3].path, stdfs::canonical(dir / "real/a/SKILL.md").string());
  EXPECT_TRUE(list(dir / "missing").empty());
}


// The settings' skills folder with its enabled flags: same-named skills both listed and both turned
// off by their name, a linked skill at its resolved path, names from quotes or the folder.
TEST(SkillsCatalogue, ListsTheSettingsFolderWithItsEnabledFlags) {
  TempDir dir;
  write_file(dir / "elsewhere/linked-real/SKILL.md", "---\nname: linked\n---\n");
  write_file(dir / "skills/plain/SKILL.md", "Just do it.");
  write_file(dir / "skills/one/SKILL.md", "---\nname: \"twin\"\ndescription: first\n---\n");
  write_file(dir / "skills/two/SKILL.md", "---\nname: 'twin'\n---\n");
  // Without its quotes this name is empty, which counts as no name, so the skill is called after
  // its folder.
  write_file(dir / "skills/quoted/SKILL.md", "---\nname: \"\"\n---\n");
  stdfs::create_directory_symlink(dir / "elsewhere/linked-real", dir / "skills/link");
  settings::Settings settings;
  settings.skills_dir = "  " + (dir / "skills").string() + "\n";
  // Names are compared exactly: "twin" turns off both skills of that name, while "Plain" leaves
  // "plain" enabled.
  settings.disabled_skills = {"twin", "Plain"};
  // The local `dir` hides the function of the same name, hence the qualified call.
  EXPECT_EQ(skills::dir(settings), dir / "skills");

  auto skills = all(settings);
  std::vector<std::string> shown;
  // The JSON text compares all fields at once and shows a missing description as null.
  for (const auto& skill : skills) shown.push_back(json::to_text(skill));
  auto at = [&](const char* folder) { return stdfs::canonical(dir / "skills" / folder / "SKILL.md").string(); };
  // The two twins are equal under the sort and keep the order in which the folder was read, which
  // the file system decides; the full list is therefore compared without order.
  EXPECT_THAT(shown, ::testing::UnorderedElementsAre(
                         R"({"name":"linked","description":null,"path":")" + stdfs::canonical(dir / "elsewhere/linked-real/SKILL.md").string() + R"(","enabled":true})",
                         R"({"name":"plain","description":null,"path":")" + at("plain") + R"(","enabled":true})",
                         R"({"name":"quoted","description":null,"path":")" + at("quoted") + R"(","enabled":true})",
                         R"({"name":"twin","description":"first","path":")" + at("one") + R"(","enabled":false})",
                         R"({"name":"twin","description":null,"path":")" + at("two") + R"(","enabled":false})"));
  ASSERT_EQ(skills.size(), 5u);
  // Only the ends of the sorted list are fixed here, as they hold whichever twin comes first.
  EXPECT_EQ(skills[0].name, "linked");
  EXPECT_EQ(skills[4].name, "twin");
  EXPECT_EQ(enabled(skills).size(), 3u);

  settings.skills_dir = " ";
  EXPECT_EQ(skills::dir(settings), default_dir()) << "white space names no folder";
}

TEST(SkillsCatalogue, InstructionsNameEachSkillWithItsFileAndDescription) {
  // No skills gives none and not a bare heading, so a caller can leave the text out altogether.
  EXPECT_EQ(instructions({}), std::nullopt);
  std::vector<Skill> skills{{"deploy", "Ships the site", "/s/deploy/SKILL.md", true}, {"lint", std::nullopt, "/s/lint/SKILL.md", true}};
  // A skill without a description ends after its path, with no colon left hanging.
  EXPECT_EQ(instructions(skills),
            "Skills: each is a SKILL.md with instructions for one kind of task. When a task matches a skill, read its "
            "SKILL.md first and follow it.\n- deploy (/s/deploy/SKILL.md): Ships the site\n- lint (/s/lint/SKILL.md)");
}

TEST(SkillsCatalogue, AMessageInvokesTheFirstSkillItsDollarWordsName) {
  // Two skills share a name so that the table can show the first in list order being picked.
  std::vector<Skill> skills{{"deploy", std::nullopt, "/a/SKILL.md", true}, {"deploy", std::nullopt, "/b/SKILL.md", true},
                            {"lint", std::nullopt, "/l/SKILL.md", true}};
  struct Case {
    const char* text;
    std::optional<std::string> path;
    std::string rest;
  };
  // Only a leading word that is exactly "$name" is cut from the message. In "$deploy, then rest"
  // the comma is dropped to find the skill, yet the message stays whole. Punctuation is dropped at
  // the end of a word only, so "$deploy-x" names another skill, and an unknown name does not stop
  // the search at the next word.
  const Case cases[] = {
      {"$deploy the site now", "/a/SKILL.md", "the site now"},
      {"  $deploy\n", "/a/SKILL.md", ""},
      {"please $deploy the site", "/a/SKILL.md", "please $deploy the site"},
      {"$deploy, then rest", "/a/SKILL.md", "$deploy, then rest"},
      {"run it (with $deploy).", "/a/SKILL.md", "run it (with $deploy)."},
      {"$unknown then $lint?", "/l/SKILL.md", "$unknown then $lint?"},
      {"a$deploy b", std::nullopt, ""},
      {"$deploy-x now", std::nullopt, ""},
      {"$Deploy", std::nullopt, ""},
      {"$", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto found = invoked(c.text, skills);
    ASSERT_EQ(found.has_value(), c.path.has_value()) << c.text;
    if (!found) continue;
    EXPECT_EQ(found->skill.path, *c.path) << c.text;
    EXPECT_EQ(found->rest, c.rest) << c.text;
  }
  EXPECT_EQ(invoked("$deploy", {}), std::nullopt);
}

TEST(SkillsCatalogue, EachAgentKindGetsItsOwnInvocation) {
  Skill deploy{"deploy", std::nullopt, "/s/deploy/SKILL.md", true};
  struct Case {
    AgentKind kind;
    const char* rest;
    const char* text;
  };
  // A Codex message that already mentions the skill goes out unchanged, since a second "$deploy"
  // in front would repeat it. With an empty rest no space or blank line trails the invocation.
  const Case cases[] = {
      {AgentKind::Claude, "the site", "/claude:deploy the site"},
      {AgentKind::Claude, "", "/claude:deploy"},
      {AgentKind::Codex, "the site", "$deploy the site"},
      {AgentKind::Codex, "please $deploy, then", "please $deploy, then"},
      {AgentKind::Codex, "", "$deploy"},
      {AgentKind::OpenCode, "the site", "Use the deploy skill: read /s/deploy/SKILL.md and follow it.\n\nthe site"},
      {AgentKind::Antigravity, "", "Use the deploy skill: read /s/deploy/SKILL.md and follow it."},
      {AgentKind::Api, "x", "Use the deploy skill: read /s/deploy/SKILL.md and follow it.\n\nx"},
  };
  for (const Case& c : cases) EXPECT_EQ(invocation(c.kind, deploy, c.rest), c.text) << c.rest;
}

TEST(SkillsCatalogue, FoldersAreTheSkillsFolderTheLaunchCopiesAndTheProgramsOwn) {
  TempDir dir;
  system::dirs::init({.config = dir / "config", .data = dir / "data", .cache = dir / "cache", .state = dir / "state",
                      .logs = dir / "logs"});
  system::testing::SavedEnv saved{"HOME", "USERPROFILE"};
  settings::Settings settings;
  settings.skills_dir = "/mine";
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  // With neither variable set there is no home to build on, so the programs' own folders are left
  // out and four entries remain.
  EXPECT_THAT(folders(settings), ::testing::ElementsAre("/mine", (dir / "cache/launch/claude/skills").string(),
                                                        (dir / "cache/launch/codex/skills").string(),
                                                        (dir / "cache/launch/opencode/skills").string()));
  ::setenv("USERPROFILE", "/profile", 1);
  auto listed = folders(settings);
  // The four from before plus eight folders of the agent programs under the profile folder.
  ASSERT_EQ(listed.size(), 12u);
  EXPECT_EQ(listed[4], "/profile/.claude/skills");
  EXPECT_EQ(listed[11], "/profile/.opencode/skills");
  ::setenv("HOME", "/home/me", 1);
  // Both variables are set now. Index 6 is the third of the programs' own folders, after the four
  // fixed entries.
  EXPECT_EQ(folders(settings)[6], "/home/me/.codex/skills") << "HOME before USERPROFILE";
}

// The copies of the enabled skills in an agent's launch folder, brought up to date by each sync.
struct Mirrors : ::testing::Test {
  // Must stay the first field: `skills` and `root` are built from it when the fixture is
  // constructed.
  TempDir dir;
  settings::Settings settings;
  stdfs::path skills = dir / "skills";
  // Spelled out by hand and not asked of `cli_dir`, so the tests check the real place on disk.
  stdfs::path root = dir / "cache/launch/codex/skills";
  // Each test gets a new temporary folder, so the directories have to be set again before every
  // one.
  void SetUp() override {
    system::dirs::init({.config = dir / "config", .data = dir / "data", .cache = dir / "cache", .state = dir / "state",
                        .logs = dir / "logs"});
    settings.skills_dir = skills.string();
  }
  // Returns a value, which rules out the ASSERT macros; a failed sync is reported and gives an
  // empty path instead of reading an empty optional.
  stdfs::path sync_codex() {
    auto launch = sync(settings, "codex");
    EXPECT_TRUE(launch);
    return launch.value_or(stdfs::path());
  }
  // The files below `folder`, relative, with their contents.
  std::map<std::string, std::string> files(const stdfs::path& folder) {
    std::map<std::string, std::string> out;
    // The iterator does not enter linked folders, and a link to a folder counts as a folder here,
    // so neither shows up. Empty folders are invisible to this comparison too.
    for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it)
      if (!it->is_directory()) out[stdfs::relative(it->path(), folder).string()] = system::testing::read_file(it->path());
    return out;
  }
};

TEST_F(Mirrors, EachSyncMakesTheCopiesMatchTheEnabledSkills) {
  write_file(skills / "deploy/SKILL.md", "---\nname: deploy\n---\nShip.");
  write_file(skills / "deploy/scripts/run.sh", "echo run");
  write_file(skills / "deploy/notes.txt", "notes");
  write_file(dir / "elsewhere/real-name/SKILL.md", "---\nname: linked\n---\n");
  // The link and its target have different names, to tell which of them the copy takes.
  stdfs::create_directory_symlink(dir / "elsewhere/real-name", skills / "link-name");
  write_file(skills / "off/SKILL.md", "---\nname: off\n---\n");
  settings.disabled_skills = {"off"};

  // What comes back is the launch folder, one level above the copies in "skills".
  EXPECT_EQ(sync_codex(), dir / "cache/launch/codex");
  EXPECT_EQ(files(root / "deploy"), files(skills / "deploy"));
  EXPECT_TRUE(stdfs::exists(root / "real-name/SKILL.md")) << "a linked skill is copied under its folder's own name";
  EXPECT_FALSE(stdfs::exists(root / "link-name"));
  EXPECT_FALSE(stdfs::exists(root / "off"));

  // Unchanged files are not written again; strays, leftovers and deleted files go.
  auto old_time = stdfs::file_time_type::clock::now() - 24h;
  // A file written again would get a fresh time, so a day-old time that survives the sync proves
  // the file was left alone.
  stdfs::last_write_time(root / "deploy/scripts/run.sh", old_time);
  stdfs::last_write_time(root / "deploy/SKILL.md", old_time);
  write_file(root / "stray.txt", "x");
  // Looks like the leftover of a copy that broke off before its rename.
  write_file(root / "deploy/0123456789abcdef0123456789abcdef.part", "half");
  stdfs::remove(skills / "deploy/notes.txt");
  write_file(skills / "deploy/SKILL.md", "---\nname: deploy\n---\nShip it.");
  sync_codex();
  EXPECT_EQ(stdfs::last_write_time(root / "deploy/scripts/run.sh"), old_time);
  EXPECT_EQ(system::testing::read_file(root / "deploy/SKILL.md"), "---\nname: deploy\n---\nShip it.");
  // Equal listings also show that the ".part" leftover and the deleted notes.txt are gone from the
  // copy.
  EXPECT_EQ(files(root / "deploy"), files(skills / "deploy"));
  EXPECT_FALSE(stdfs::exists(root / "stray.txt"));

  // Turned off: the copy goes; turned on again: copied anew.
  settings.disabled_skills = {"deploy"};
  sync_codex();
  EXPECT_FALSE(stdfs::exists(root / "deploy"));
  settings.disabled_skills = {};
  sync_codex();
  EXPECT_EQ(files(root / "deploy"), files(skills / "deploy"));
  // The earlier assignment replaced the whole disabled list, so "off" has been enabled since then
  // and has its copy as well.
  EXPECT_EQ(files(root / "off"), files(skills / "off"));
  EXPECT_TRUE(stdfs::exists(skills / "deploy/scripts/run.sh")) << "the person's skills are never changed";
}

// Both skills resolve to a folder called "dup" and so share one place in the copies. "a-first"
// sorts before "b-second", so the second is mirrored over the first, and mirroring removes
// only-first.txt because its source lacks it.
TEST_F(Mirrors, OfTwoSameNamedFoldersTheLaterInListOrderWins) {
  write_file(skills / "dup/SKILL.md", "---\nname: a-first\n---\n");
  write_file(skills / "dup/only-first.txt", "1");
  write_file(dir / "other/dup/SKILL.md", "---\nname: b-second\n---\n");
  stdfs::create_directory_symlink(dir / "other/dup", skills / "second");
  sync_codex();
  EXPECT_EQ(files(root), (std::map<std::string, std::string>{{"dup/SKILL.md", "---\nname: b-second\n---\n"}}));
}

// A link back to the skill's own folder or above it would have the copy hold itself without end.
TEST_F(Mirrors, ALinkLeadingBackIsSkippedAndTheSyncFinishes) {
  write_file(skills / "loop/SKILL.md", "---\nname: loop\n---\n");
  write_file(skills / "loop/sub/a.txt", "a");
  write_file(dir / "shared/lib.txt", "lib");
  stdfs::create_directory_symlink(".", skills / "loop/self");
  stdfs::create_directory_symlink("..", skills / "loop/up");
  // From "sub" this leads to the skills folder, which holds the skill being copied.
  stdfs::create_directory_symlink("../..", skills / "loop/sub/back");
  // Leads outside and not back, so it is followed: its files arrive in the copy as ordinary files
  // under "shared".
  stdfs::create_directory_symlink(dir / "shared", skills / "loop/shared");
  sync_codex();
  EXPECT_EQ(files(root), (std::map<std::string, std::string>{{"loop/SKILL.md", "---\nname: loop\n---\n"},
                                                              {"loop/shared/lib.txt", "lib"},
                                                              {"loop/sub/a.txt", "a"}}));
}

TEST_F(Mirrors, ACopysPlacesTakenByOtherKindsOfEntriesAreReplaced) {
  write_file(skills / "s/SKILL.md", "---\nname: s\n---\n");
  write_file(skills / "s/sub/x.txt", "x");
  write_file(dir / "outside/keep.txt", "keep");
  stdfs::create_directories(root / "s");
  // The copy needs a real folder in this place. Writing through the link would put x.txt into
  // "outside", so the link itself has to be replaced.
  stdfs::create_directory_symlink(dir / "outside", root / "s/sub");  // planted by someone
  // A folder stands where a file belongs; a file cannot be renamed over a folder, so it has to be
  // removed first.
  stdfs::create_directories(root / "s/SKILL.md");
  sync_codex();
  EXPECT_EQ(files(root / "s"), files(skills / "s"));
  // Also shows that replacing the link removed the link alone and not the contents it pointed to.
  EXPECT_EQ(files(dir / "outside"), (std::map<std::string, std::string>{{"keep.txt", "keep"}})) << "nothing written through a link";
}

}  // namespace
}  // namespace quorbelin::skills
