/*
 * Runs the watcher on real repositories with real inotify events and checks which paths arrive,
 * when, and what happens when it is dropped. A test usually starts a watcher through
 * `start_watching`, which returns once the watches stand, then changes files and reads what
 * `Batches` collected on the watcher's thread. Tests about timing put a manual clock in place
 * first and call `caught_up` before each step of the clock; the others wait in real time for a
 * given path or number of batches. The last tests check the event builder, the filter and the path
 * joining without a watcher.
 */
#include "watch/watcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "system/test_env.h"
#include "system/test_support.h"
#include "workspace/test_repo.h"

namespace quorbelin::watch {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ManualClock = clock::testing::Manual;
using system::testing::eventually;
using system::testing::kStuck;
using system::testing::TempDir;
using system::testing::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using workspace::testing::Repo;

struct Delivered {
  Instant at;  // by the engine's clock
  std::vector<Change> changes;
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(c.path);
    return out;
  }
};

// Collects the batches of a watcher; shared with its callback, which may outlive the test body.
class Batches : public std::enable_shared_from_this<Batches> {
 public:
  // The lambda holds a strong reference, so the object must already be owned by a shared_ptr, and
  // that reference is what `released` counts.
  BatchCallback callback() {
    return [self = shared_from_this()](std::vector<Change> changes) {
      std::lock_guard lock(self->mutex_);
      self->got_.push_back({clock::now(), std::move(changes)});
      self->arrived_.notify_all();
    };
  }
  // Waits for at least `n` batches in all.
  bool wait(size_t n, std::chrono::milliseconds limit = kStuck) {
    std::unique_lock lock(mutex_);
    // Waits on real time, not on the engine's clock, so a standing manual clock cannot hang it.
    // The count starts again after `clear`.
    return arrived_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  // Waits for a batch holding `path` and returns every path reported up to it.
  std::set<std::string> until(const std::string& path, std::chrono::milliseconds limit = kStuck) {
    std::unique_lock lock(mutex_);
    std::set<std::string> seen;
    // Lives outside the predicate, so each wake-up reads only the batches that came since the last
    // one. A new call starts again at the oldest batch kept.
    size_t i = 0;
    bool found = arrived_.wait_for(lock, limit, [&] {
      for (; i < got_.size(); ++i)
        for (const auto& c : got_[i].changes) seen.insert(c.path);
      return seen.count(path) > 0;
    });
    EXPECT_TRUE(found) << "no batch reported " << path;
    return seen;
  }
  std::vector<Delivered> all() {
    std::lock_guard lock(mutex_);
    // A copy, so a test can look through it without the lock while further batches arrive.
    return got_;
  }
  // Whether the watcher's thread has ended: it let go of the callback, the only other holder.
  bool released() { return weak_from_this().use_count() == 1; }
  void clear() {
    std::lock_guard lock(mutex_);
    got_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Delivered> got_;
};

// Starts a watcher and waits until its thread has installed `folders` watches.
ProjectWatcher start_watching(const stdfs::path& root, const std::shared_ptr<Batches>& batches, size_t folders) {
  auto watcher = ProjectWatcher::start(root, batches->callback());
  EXPECT_TRUE(watcher.has_value()) << watcher.error();
  if (!watcher) return {};
  // The watches are placed on the watcher's thread after `start` has returned; a file changed
  // before then could go unreported.
  EXPECT_TRUE(eventually([&] { return watcher->watched().size() >= folders; }))
      << "the watcher installed " << watcher->watched().size() << " of " << folders << " watches";
  // The wait ends at `folders` or more, so the exact count is checked separately to catch a watch
  // too many.
  EXPECT_EQ(watcher->watched().size(), folders);
  return std::move(*watcher);
}

// Waits until the watcher's thread has taken every event of the changes made so far and waits on
// the clock again: moving the clock on then judges those changes and nothing else.
bool caught_up(const ProjectWatcher& watcher, const ManualClock& time) {
  // Both halves are needed. An empty queue alone could mean the thread is still handling the last
  // event, and a sleeper alone could be a thread that has not yet been woken for a new one.
  return eventually([&] { return watcher.idle() && time.sleepers() >= 1; }, kStuck, 1ms);
}

TEST(ProjectWatcher, OneSaveGivesOneBatchAfterTheQuietTime) {
  ManualClock time;
  Repo repo;
  auto batches = std::make_shared<Batches>();
  auto watcher = start_watching(repo.root(), batches, 2);  // the root and .git
  repo.write("a.txt", "saved\n");
  ASSERT_TRUE(caught_up(watcher, time)) << "the save never reached the watcher";
  // One millisecond short of the default quiet time of 250 ms; the next step reaches it exactly.
  time.advance(249ms);
  EXPECT_TRUE(batches->all().empty()) << "a batch went out within the quiet time";
  time.advance(1ms);
  auto got = batches->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].paths(), ElementsAre("a.txt"));
  // The change carries the instant its event was read and the batch the instant it was delivered,
  // so the difference is the quiet time itself.
  EXPECT_EQ(got[0].at - got[0].changes[0].at, 250ms);
  time.advance(1h);
  EXPECT_EQ(batches->all().size(), 1u) << "one save, one batch";
}

TEST(ProjectWatcher, SteadyWritesArriveAboutOncePerBatchLimit) {
  ManualClock time;
  Repo repo;
  auto batches = std::make_shared<Batches>();
  auto watcher = start_watching(repo.root(), batches, 2);
  const Instant began = time.now();
  // A save every 50 ms for three seconds: the quiet time never comes, the batch limit does.
  for (int i = 0; i < 60; ++i) {
    repo.write("a.txt", std::to_string(i));
    ASSERT_TRUE(caught_up(watcher, time)) << "save " << i << " never reached the watcher";
    // Saves fall at 0, 50, ... 2950 ms. The first opens a batch whose limit is 1000 ms; after the
    // save at 950 ms only 50 ms are left, so this step delivers it at 1000 ms. The save at 1000 ms
    // then opens the next batch, which makes three batches of 20 saves.
    time.advance(50ms);
  }
  time.advance(1h);
  auto got = batches->all();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].at - began, (i + 1) * 1s) << "batch " << i;
    ASSERT_THAT(got[i].paths(), ElementsAre("a.txt")) << "batch " << i;
    // Twenty saves of one file collapse into one entry with the newest instant: 950 ms in the
    // batch delivered at 1000 ms.
    EXPECT_EQ(got[i].changes[0].at - began, (i + 1) * 1s - 50ms) << "batch " << i << " keeps its last save's instant";
  }
}

TEST(ProjectWatcher, FolderMovedInIsSeenWithItsContentAndFollowedWhenRenamed) {
  Repo repo;
  TempDir elsewhere;
  write_file(elsewhere / "pkg/a.txt", "a");
  write_file(elsewhere / "pkg/sub/b.txt", "b");
  auto batches = std::make_shared<Batches>();
  auto watcher = start_watching(repo.root(), batches, 2);

  stdfs::rename(elsewhere / "pkg", repo / "pkg");
  // The move shows up as one new folder; its files are found by walking it. The folder pkg/sub is
  // watched but not listed, since the walk hands back only entries that are not folders.
  EXPECT_EQ(batches->until("pkg/sub/b.txt"), (std::set<std::string>{"pkg", "pkg/a.txt", "pkg/sub/b.txt"}));
  batches->clear();
  repo.write("pkg/sub/c.txt", "c");
  // Seen only because the walk also placed a watch on the nested folder.
  EXPECT_EQ(batches->until("pkg/sub/c.txt"), (std::set<std::string>{"pkg/sub/c.txt"}));

  batches->clear();
  stdfs::rename(repo / "pkg", repo / "lib");
  // Waiting for a file found by the walk of the new name shows that lib has been handled before
  // the next write.
  batches->until("lib/sub/c.txt");
  batches->clear();
  repo.write("lib/sub/d.txt", "d");  // reported where the folder is now, not where it was
  EXPECT_EQ(batches->until("lib/sub/d.txt"), (std::set<std::string>{"lib/sub/d.txt"}));
}

TEST(ProjectWatcher, IgnoredFoldersAreNeitherReportedNorWatched) {
  Repo repo;
  repo.write(".gitignore", "build/\n*.log\n");
  auto batches = std::make_shared<Batches>();
  auto watcher = start_watching(repo.root(), batches, 2);
  repo.write("build/out.o", "x");
  repo.write("node_modules/pkg/index.js", "x");
  repo.write("target/debug/app", "x");
  repo.write("debug.log", "x");
  repo.write("sub/.git/HEAD", "x");
  repo.write("build/more.o", "x");
  // Written last as a marker: events arrive in order, so once it is reported, anything wrongly
  // reported from the earlier writes would be in `seen` too.
  repo.write("done.txt", "x");
  auto seen = batches->until("done.txt");
  EXPECT_THAT(seen, Not(Contains("build")));
  EXPECT_THAT(seen, Not(Contains("build/out.o")));
  EXPECT_THAT(seen, Not(Contains("node_modules")));
  EXPECT_THAT(seen, Not(Contains("target")));
  EXPECT_THAT(seen, Not(Contains("debug.log")));
  EXPECT_THAT(seen, Not(Contains("sub/.git/HEAD")));
  auto watched = watcher.watched();
  // sub is an ordinary folder and gets its watch, although the .git inside it does not.
  EXPECT_EQ(std::set<stdfs::path>(watched.begin(), watched.end()),
            (std::set<stdfs::path>{repo.root(), repo / ".git", repo / "sub"}));
}

TEST(ProjectWatcher, GitCommandsReportHeadAndIndexButNotLocksOrObjects) {
  Repo repo;
  repo.write("a.txt", "x\n");
  repo.commit_all();
  auto batches = std::make_shared<Batches>();
  auto watcher = start_watching(repo.root(), batches, 2);
  repo.write("a.txt", "y\n");
  repo.run("git add a.txt");
  auto seen = batches->until(".git/index");
  // Committing on a branch moves the branch's ref and leaves HEAD's own file alone; switching to a
  // new branch rewrites it, which is what the next wait relies on.
  repo.run("git commit -q -m next && git switch -q -c topic");
  for (const auto& p : batches->until(".git/HEAD")) seen.insert(p);
  EXPECT_THAT(seen, Contains("a.txt"));
  for (const auto& p : seen) {
    EXPECT_NE(p, ".git/index.lock");
    EXPECT_FALSE(p.starts_with(".git/objects")) << p;
    EXPECT_FALSE(p.starts_with(".git/refs")) << p;
    EXPECT_FALSE(p.starts_with(".git/logs")) << p;
  }
}

TEST(ProjectWatcher, CookiesAndReadsOpenNoBatch) {
  Repo repo;
  repo.write("a.txt", "x\n");
  auto batches = std::make_shared<Batches>();
  auto watcher = start_watching(repo.root(), batches, 2);
  repo.write(".watchman-cookie-host-1", "");
  // Both cookies lie directly in watched folders, so it is the filter that must drop them, once by
  // its rule for .git and once by the one for other paths.
  repo.write(".git/.watchman-cookie-host-2", "");
  EXPECT_EQ(system::testing::read_file(repo / "a.txt"), "x\n");
  // Events arrive in order: a batch the cookies or the read opened would come before this save's.
  repo.write("done.txt", "x");
  EXPECT_EQ(batches->until("done.txt"), (std::set<std::string>{"done.txt"}));
  EXPECT_EQ(batches->all().size(), 1u);
}

TEST(ProjectWatcher, ReportsPathsOfTheRealFolderWhenOpenedThroughALink) {
  Repo repo;
  TempDir links;
  stdfs::create_directory_symlink(repo.root(), links / "project");
  auto batches = std::make_shared<Batches>();
  auto watcher = start_watching(links / "project", batches, 2);
  repo.write("src/a.txt", "x");
  // The watcher was given the link, yet the write goes through the real path. The names still come
  // out relative because `start` resolved the link first.
  EXPECT_EQ(batches->until("src/a.txt"), (std::set<std::string>{"src", "src/a.txt"}));
}

TEST(ProjectWatcher, LostEventsAndWatcherErrorsDeliverEmptyBatches) {
  Repo repo;
  auto batches = std::make_shared<Batches>();
  auto watcher = start_watching(repo.root(), batches, 2);
  watcher.inject(WatchEvent{.rescan = true});
  // The first batch must be out before the error is injected, or both would share one open batch
  // and the second wait would fail.
  ASSERT_TRUE(batches->wait(1));
  watcher.inject(std::string("Too many open files (os error 24)"));
  ASSERT_TRUE(batches->wait(2));
  auto got = batches->all();
  EXPECT_TRUE(got[0].changes.empty());
  EXPECT_TRUE(got[1].changes.empty());
}

TEST(ProjectWatcher, DroppedWithAnOpenBatchItNeverCallsBack) {
  ManualClock time;
  Repo repo;
  auto batches = std::make_shared<Batches>();
  auto watcher = start_watching(repo.root(), batches, 2);
  repo.write("a.txt", "x");
  ASSERT_TRUE(caught_up(watcher, time)) << "the save never reached the watcher";  // its batch is open
  watcher = {};
  // The clock stands still until the thread has let go. Moved earlier, it could end the quiet time
  // and compete with the drop.
  ASSERT_TRUE(eventually([&] { return batches->released(); })) << "the watcher's thread never ended";
  time.advance(1h);
  EXPECT_TRUE(batches->all().empty());
}

TEST(ProjectWatcher, MayBeDroppedFromItsOwnCallback) {
  Repo repo;
  // The callback holds this object and the object holds the watcher, a cycle that lasts until the
  // callback clears `watcher`.
  struct Shared {
    std::mutex mutex;
    ProjectWatcher watcher;
    int calls = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto started = ProjectWatcher::start(repo.root(), [shared](std::vector<Change>) {
    std::lock_guard lock(shared->mutex);
    ++shared->calls;
    shared->watcher = {};  // the owner lets go of the watch on the watcher's own thread
  });
  ASSERT_TRUE(started.has_value()) << started.error();
  {
    std::lock_guard lock(shared->mutex);
    shared->watcher = std::move(*started);
  }
  // Runs `read` under the mutex, since the callback changes the same fields on the watcher's
  // thread.
  auto locked = [&](auto read) {
    std::lock_guard lock(shared->mutex);
    return read();
  };
  ASSERT_TRUE(eventually([&] { return locked([&] { return shared->watcher.watched().size() >= 2; }); }))
      << "the watcher never installed its watches";
  repo.write("a.txt", "x");
  ASSERT_TRUE(eventually([&] { return locked([&] { return shared->calls > 0; }); })) << "no batch of a.txt came";
  // Changed after the drop, so it must not lead to a second call.
  repo.write("b.txt", "x");
  // The thread ends once the watcher is gone, letting go of the callback and with it of `shared`.
  ASSERT_TRUE(eventually([&] { return shared.use_count() == 1; })) << "the watcher's thread never ended";
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->calls, 1);
  EXPECT_FALSE(shared->watcher);
}

TEST(ProjectChanged, CarriesBatchBranchAndChangesReadNow) {
  Repo repo;
  repo.write("a.txt", "x\n");
  repo.commit_all();
  repo.write("a.txt", "y\n");
  std::vector<workspace::FileChange> noted;
  auto event = project_changed("p1", repo.root(), {{"a.txt", clock::now()}},
                               [&](const std::vector<workspace::FileChange>& c) { noted = c; });
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_NE(noted[0].content, 0u);  // a hash of the file's bytes, only ever compared with another
  // The hash is taken from the result itself, so the comparison pins the other fields without
  // fixing a hash value.
  std::vector<workspace::FileChange> expected{{"a.txt", "modified", 1, 1, false, noted[0].content}};
  EXPECT_EQ(event, (workspace::ProjectChanged{"p1", {"a.txt"}, "main", expected}));
  EXPECT_EQ(noted, expected);

  TempDir empty;  // without git: no list and no branch, but the event still goes out
  system::testing::SavedEnv path({"PATH"});
  ::setenv("PATH", empty.path().c_str(), 1);
  noted.clear();
  event = project_changed("p1", repo.root(), {}, [&](const auto& c) { noted = c; });
  EXPECT_EQ(event, (workspace::ProjectChanged{"p1", {}, std::nullopt, std::nullopt}));
  EXPECT_TRUE(noted.empty());
}

// ---- what counts as a change ---------------------------------------------------------------------

TEST(Filter, KeepsWhatThePersonWouldCallAChange) {
  Repo repo;
  repo.write(".gitignore", "build/\n*.o\n!keep.o\n");
  repo.write(".git/info/exclude", "*.tmp\n");
  // The filter reads only the top .gitignore and info/exclude, so this file has no effect and
  // sub/local.txt is kept.
  repo.write("sub/.gitignore", "local.txt\n");
  // The folder must exist: `build/` matches folders only, and the filter asks the disk what
  // "build" is.
  stdfs::create_directories(repo / "build");
  Filter filter(repo.root());
  struct Case {
    const char* rel;
    bool kept;
  } cases[] = {
      {"src/a.rs", true},          {".git/HEAD", true},           {".git/index", true},
      {".git/index.lock", false},  {".git", false},               {".git/objects/ab/cd", false},
      {".git/refs/heads/main", false}, {"node_modules/x/y.js", false}, {"a/target/debug", false},
      {"sub/.git/config", false},  {".watchman-cookie-h-1", false}, {".git/.watchman-cookie-h-2", false},
      {"build", false},            {"build/x", false},            {"a.o", false},
      {"keep.o", true},            {"x.tmp", false},              {"sub/local.txt", true},
      {".watchman-cookie-", false}, {".watchman-cooki", true},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.keeps(repo / c.rel, c.rel), c.kept) << c.rel;
}

TEST(GitPath, JoinsPlainNamesWithSlashes) {
  EXPECT_EQ(git_path("a/./b"), "a/b");
  // The trailing slash makes an empty last part when the path is iterated; it is skipped, so no
  // slash is left at the end.
  EXPECT_EQ(git_path("../a/b/"), "a/b");
  EXPECT_EQ(git_path(""), "");
  // A lone 0xE9 byte is not valid UTF-8, so U+FFFD takes its place and the name stays usable as
  // text.
  EXPECT_EQ(git_path("dir/caf\xe9"), "dir/caf\uFFFD");
}

}  // namespace
}  // namespace quorbelin::watch
