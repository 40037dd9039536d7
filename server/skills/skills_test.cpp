#include "skills/skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/clock.h"
#include "system/dirs.h"
#include "system/test_support.h"

namespace quorbelin::skills {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ManualClock = clock::testing::Manual;
using system::testing::TempDir;
using system::testing::write_file;

TEST(FrontMatter, ReadsTheFirstLineOfTheKeyWithItsQuotesAndBlocks) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  };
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

TEST(Skills, TheLaunchFolderIsInTheCacheFolder) {
  TempDir dir;
  system::dirs::init({.config = dir / "config", .data = dir / "data", .cache = dir / "cache", .state = dir / "state",
                      .logs = dir / "logs"});
  EXPECT_EQ(cli_dir("codex"), dir / "cache" / "launch" / "codex");
  EXPECT_FALSE(stdfs::exists(dir / "cache")) << "not created";
}

struct Counter {
  std::atomic<int> calls{0};
  std::atomic<clock::Instant> last{};  // by the engine's clock
  std::shared_ptr<int> held_by_callbacks = std::make_shared<int>();
  // Waits until the callback ran `n` times.
  bool reaches(int n) {
    return system::testing::eventually([&] { return calls >= n; });
  }
  // Waits until the watcher's thread has ended: it let go of its callback.
  bool released() {
    return system::testing::eventually([&] { return held_by_callbacks.use_count() == 1; });
  }
  std::function<void()> callback() {
    return [this, held = held_by_callbacks] {
      last = clock::now();
      ++calls;
    };
  }
};

// Waits until the watcher's thread has taken every change made so far and waits on the clock
// again: moving the clock on then judges those changes and nothing else.
bool caught_up(const Watcher& watcher, const ManualClock& time) {
  return system::testing::eventually([&] { return watcher.idle() && time.sleepers() >= 1; }, system::testing::kStuck,
                                     1ms);
}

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
  ASSERT_TRUE(caught_up(**watcher, time));
  time.advance(settle);
  EXPECT_EQ(counter.calls, 0);

  // Each write starts the quiet time anew.
  clock::Instant last_write;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) time.advance(40ms);
    last_write = time.now();
    write_file(dir / "a.md", std::to_string(i));
    ASSERT_TRUE(caught_up(**watcher, time)) << "write " << i << " never reached the watcher";
  }
  time.advance(settle - 1ms);
  EXPECT_EQ(counter.calls, 0) << "called back before the burst settled";
  time.advance(1ms);
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(counter.last.load(), last_write + settle);
  time.advance(1h);
  EXPECT_EQ(counter.calls, 1);

  // Folders made below are watched too.
  stdfs::create_directories(dir / "deploy");
  ASSERT_TRUE(caught_up(**watcher, time));
  time.advance(settle);
  EXPECT_EQ(counter.calls, 2);
  write_file(dir / "deploy" / "SKILL.md", "x");
  ASSERT_TRUE(caught_up(**watcher, time));
  time.advance(settle);
  EXPECT_EQ(counter.calls, 3);

  watcher->reset();
  write_file(dir / "a.md", "after");
  ASSERT_TRUE(counter.released()) << "the watcher's thread never ended";
  time.advance(1h);
  EXPECT_EQ(counter.calls, 3) << "nothing after the watcher is dropped";
}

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
  auto linked = watch(dir / "link", counter.callback());
  ASSERT_TRUE(linked) << linked.error();
  write_file(dir / "real" / "a.md", "x");
  EXPECT_TRUE(counter.reaches(1));

  auto watcher = watch(dir / "missing", [] {});
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error(), "Could not watch " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}

// The skills of one folder: named by their front matter or folder, sorted by name, each with its
// SKILL.md where links lead; entries without a readable text SKILL.md are not skills.
TEST(SkillsList, NamesPathsAndOrder) {
  TempDir dir;
  write_file(dir / "real/zeta/SKILL.md", "---\nname: Zeta\ndescription: Last\n---\n");
  write_file(dir / "real/b-folder/SKILL.md", "no front matter");
  write_file(dir / "real/a/SKILL.md", "---\nname: beta\n---\n");
  write_file(dir / "real/binary/SKILL.md", std::string("\xff\xfe", 2));
  write_file(dir / "real/empty/README.md", "x");
  stdfs::create_directory_symlink(dir / "real/zeta", dir / "real/linked");
  auto skills = list(dir / "real");
  std::vector<std::string> names;
  for (const auto& skill : skills) names.push_back(skill.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "Zeta", "b-folder", "beta"})) << "byte order: capitals first";
  std::string zeta = stdfs::canonical(dir / "real/zeta/SKILL.md").string();
  EXPECT_EQ(skills[0].path, zeta);
  EXPECT_EQ(skills[1].path, zeta) << "links resolved";
  EXPECT_EQ(skills[0].description, "Last");
  EXPECT_TRUE(skills[0].enabled);
  EXPECT_EQ(skills[3].path, stdfs::canonical(dir / "real/a/SKILL.md").string());
  EXPECT_TRUE(list(dir / "missing").empty());
}

}  // namespace
}  // namespace quorbelin::skills
