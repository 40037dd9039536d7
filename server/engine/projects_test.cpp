/*
 * Runs the engine's project operations against real folders, git repositories and processes:
 * adding, creating, moving and removing projects, listing their files, and watching their folders.
 * The project tests act through the server's calls, then read the outcome back from the settings,
 * the store, the runner or the watcher slot, which EngineAccess opens to them. The fixture builds
 * a fresh engine per test and places folders beneath that engine's directory. Watcher callbacks
 * run on another thread, so those tests share a locked record or promises with the callback and
 * wait for an outcome, and they hold the slot's mutex while reading it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/uuid.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "orchestration/runner.h"
#include "orchestration/turn/test_agents.h"
#include "threads/text.h"
#include "watch/watcher.h"
#include "workspace/fs.h"
#include "workspace/git.h"
#include "workspace/test_repo.h"

namespace quorbelin {
namespace {

using ::quorbelin::testing::EngineAccess;
using orchestration::testing::FakeAgent;
using orchestration::testing::group_gone;

namespace fs = std::filesystem;
using projects::Folder;
using projects::Project;
using workspace::testing::Repo;
using workspace::testing::sh;

class Projects : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so server() is not dereferenced when the
  // engine failed to open.
  void SetUp() override {
    ASSERT_TRUE(engine.server);
  }
  Server& server() { return *engine.server; }
  // Asks the store anew at each call, so an expectation sees what the preceding operation stored
  // and not an earlier copy.
  settings::Settings settings() { return EngineAccess::store(server()).settings(); }
  // A folder under the test's own folder.
  fs::path folder(std::string_view name) {
    auto path = engine.dir / "places" / name;
    fs::create_directories(path);
    // Links in the temporary directory's own path are resolved here, because the tests compare
    // these strings with stored project paths, and adding a folder resolves links too.
    return fs::canonical(path);
  }
  // Adding also makes the project active, which several tests rely on. A failure is recorded
  // without stopping the test, since ASSERT cannot be used in a function that returns a value; the
  // caller then gets an empty Project.
  Project add(std::string_view name) {
    auto project = server().add_project(folder(name).string());
    EXPECT_TRUE(project) << project.error();
    return project.value_or(Project{});
  }
  // Stores a chat with the given number of messages and returns the copy that was inserted. Later
  // changes do not reach that copy, so tests read the chat again by its id. With 0 messages the
  // chat still has a session, a case that relocation treats differently.
  persistence::Thread thread_of(const Project& p, int messages, std::string session = "session-1") {
    persistence::Thread t;
    t.id = uuid::v4();
    t.project_id = p.id;
    t.title = "chat";
    t.session_id = std::move(session);
    for (int i = 0; i < messages; ++i) {
      threads::messages::Message m;
      m.id = uuid::v4();
      m.text = "hello";
      t.messages.push_back(m);
    }
    EXPECT_TRUE(EngineAccess::store(server()).insert_threads({t}));
    return t;
  }

  // Git's environment is set before the engine opens: its start-up threads read the environment.
  struct GitIsolated {
    GitIsolated() { workspace::testing::isolate_git(); }
  } git_isolated_;
  // Has to stay below git_isolated_: members are constructed in declaration order, so the
  // environment is ready before this one starts the engine.
  testing::TestEngine engine;
};

// The limit is 120 characters, not bytes, and trimming covers the wide space U+3000 as well as
// ASCII blanks. A name that is blank after trimming is an error, not an empty result.
TEST(TypedName, TrimsRefusesEmptyAndCutsAtACharacterCount) {
  std::string long_name = std::string(125, 'a') + "\xc3\xa9";  // 126 characters
  std::string accented;
  // 130 two-byte characters make 260 bytes. Cutting at 120 characters leaves 240 bytes, while a
  // cut at 120 bytes would leave just 60 characters, so this case tells the two ways of counting
  // apart.
  for (int i = 0; i < 130; ++i) accented += "\xc3\xa9";
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  Work  ", "Work"},
      {" \t\n\u3000 ", std::nullopt},
      {"", std::nullopt},
      {long_name, std::string(120, 'a')},
      {accented, accented.substr(0, 240)},  // 120 two-byte characters
  };
  for (const auto& c : cases) {
    auto got = threads::text::typed_name(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), "Name can't be empty");
    }
  }
}

TEST_F(Projects, AFolderAddedDirectlyAndThroughALinkIsOneProjectMadeActiveEachTime) {
  auto real = folder("app");
  fs::create_directory_symlink(real, engine.dir / "link");
  auto first = server().add_project(real.string());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "app");
  EXPECT_EQ(first->path, real.string());
  auto other = add("other");
  EXPECT_EQ(settings().active_project_id, other.id);

  // By now the other project is active, so this call shows two things: the link leads to the
  // project already stored, with the same id, and adding it again makes it active.
  auto again = server().add_project((engine.dir / "link").string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(settings().active_project_id, first->id);
  // Coming back to a known project neither duplicates it nor moves it in the list.
  EXPECT_EQ(settings().projects, (std::vector<Project>{*first, other}));
}

TEST_F(Projects, AddingRefusesWhatIsNotAFolder) {
  system::testing::write_file(engine.dir / "file.txt", "x");
  auto file = server().add_project((engine.dir / "file.txt").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), (engine.dir / "file.txt").string() + " is not a folder");
  auto missing = server().add_project((engine.dir / "missing").string());
  ASSERT_FALSE(missing);
  // Only the start is compared, as the text after the colon gives the particular reason for the
  // failure.
  EXPECT_THAT(missing.error(), ::testing::StartsWith("Cannot open " + (engine.dir / "missing").string() + ": "));
  EXPECT_TRUE(settings().projects.empty());
}

TEST_F(Projects, RegisteringWithoutTheFlagLeavesTheActiveProject) {
  auto active = add("active");
  auto made = workspace::fs::make_project(folder("imported"));
  ASSERT_TRUE(made);
  // The false argument is the flag: the project is stored, but the choice of active project stays
  // as add() left it.
  auto registered = server().register_project(*made, false);
  ASSERT_TRUE(registered);
  EXPECT_EQ(*registered, *made);
  EXPECT_EQ(settings().active_project_id, active.id);
}

TEST_F(Projects, CreateProjectMakesTheFolderWithAMainRepository) {
  auto parent = folder("src");
  auto created = server().create_project(parent.string(), "  tool  ");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->name, "tool");
  EXPECT_EQ(created->path, (parent / "tool").string());
  // symbolic-ref reads the branch name out of HEAD, so it works in a new repository that has no
  // commit yet. The line break belongs to the command's output.
  EXPECT_EQ(sh(parent / "tool", "git symbolic-ref --short HEAD"), "main\n");
  EXPECT_EQ(settings().active_project_id, created->id);

  // A folder that already exists is accepted as long as it is empty, and it gets a repository like
  // a new one.
  fs::create_directory(parent / "empty");
  auto taken = server().create_project(parent.string(), "empty");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(fs::is_directory(parent / "empty" / ".git"));

  system::testing::write_file(parent / "full" / "a.txt", "x");
  // The name must stand for one folder directly under the parent, so blanks, the dot names and
  // both kinds of slash are refused. The backslash is refused even where the file system would
  // allow it in a name.
  struct Refused {
    std::string name;
    std::string error;
  } refused[] = {
      {"", "Project name must be a single folder name"},
      {"  ", "Project name must be a single folder name"},
      {".", "Project name must be a single folder name"},
      {"..", "Project name must be a single folder name"},
      {"a/b", "Project name must be a single folder name"},
      {"a\\b", "Project name must be a single folder name"},
      {"full", (parent / "full").string() + " already exists and is not empty"},
  };
  for (const auto& r : refused) {
    auto got = server().create_project(parent.string(), r.name);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.error);
  }
  // The two are "tool" and "empty"; none of the refused names left a project behind.
  EXPECT_EQ(settings().projects.size(), 2u);
}

TEST_F(Projects, RenameKeepsTheFirst120CharactersAndRefusesEmptyOrUnknown) {
  auto p = add("app");
  ASSERT_TRUE(server().rename_project(p.id, std::string(130, 'n')));
  EXPECT_EQ(settings().projects[0].name, std::string(120, 'n'));
  EXPECT_EQ(server().rename_project(p.id, "   ").error(), "Name can't be empty");
  EXPECT_EQ(server().rename_project("nope", "x").error(), "unknown project nope");
  // Checked again after the refusals, to show that a failed rename leaves the stored name alone.
  EXPECT_EQ(settings().projects[0].name, std::string(120, 'n'));
}

// The list starts as a, b, c with c active. Removing c makes a active, the first one left and not
// the neighbour b; removing b then changes nothing about that; removing a leaves no active project
// at all.
TEST_F(Projects, RemovingRepairsTheActiveProject) {
  auto a = add("a");
  auto b = add("b");
  auto c = add("c");
  ASSERT_TRUE(server().remove_project(c.id));  // the active one
  EXPECT_EQ(settings().active_project_id, a.id);
  ASSERT_TRUE(server().remove_project(b.id));  // not the active one
  EXPECT_EQ(settings().active_project_id, a.id);
  // An unknown id counts as success and changes nothing, so a removal can be repeated without an
  // error.
  ASSERT_TRUE(server().remove_project("no-such-project"));
  EXPECT_EQ(settings().projects, std::vector<Project>{a});
  ASSERT_TRUE(server().remove_project(a.id));
  EXPECT_EQ(settings().active_project_id, std::nullopt);
  EXPECT_TRUE(settings().projects.empty());
}

// Two projects run side by side, each with a chat and a live agent. Whatever belongs to the
// removed one has to end or disappear, and the same things in the kept one have to survive, which
// catches a removal that reaches too far.
TEST_F(Projects, RemovingEndsWhatItsThreadsLeftRunningOrStoredAndDropsItsWatcher) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all();
  auto gone = server().add_project(repo.root().string());
  ASSERT_TRUE(gone);
  auto kept = add("kept");
  auto running = thread_of(*gone, 1, "s1");
  // The chat becomes an Api one so that its session has a file of its own, named after the session
  // id: "s1" gives the s1.json written below.
  ASSERT_TRUE(EngineAccess::store(server()).update_thread(running.id, [](persistence::Thread& t) { t.agent = provider::types::AgentKind::Api; }));
  auto other = thread_of(kept, 1);
  auto sidebar = server().create_folder(gone->id, "Later");
  ASSERT_TRUE(sidebar);
  FakeAgent stopped(orchestration::testing::script::kEcho), kept_agent(orchestration::testing::script::kEcho);
  ASSERT_TRUE(stopped.enter(EngineAccess::runner(server()), running.id));
  ASSERT_TRUE(kept_agent.enter(EngineAccess::runner(server()), other.id));
  ASSERT_TRUE(server().watch_project(gone->id, [](workspace::ProjectChanged) {}));
  std::string tree = repo.run("git write-tree");
  // Drops the line break that git prints after the object name. Left in, it would split the shell
  // command built from it.
  tree.pop_back();
  // Both refs carry the chat's id in their path, which is how they can be found per chat. They
  // point at a bare tree, which git allows for refs outside refs/heads.
  repo.run(fmt::format("git update-ref refs/quorbelin/checkpoints/{0}/m1 {1} && "
                       "git update-ref refs/quorbelin/turn-ends/{0}/r1 {1}", running.id, tree));
  auto sessions = system::dirs::dirs().data / "api-sessions";
  system::testing::write_file(sessions / "s1.json", "{}");

  ASSERT_TRUE(server().remove_project(gone->id));
  EXPECT_TRUE(stopped.ended());
  EXPECT_TRUE(group_gone(stopped.pid));
  EXPECT_FALSE(EngineAccess::runner(server()).is_running(running.id));
  EXPECT_TRUE(EngineAccess::runner(server()).is_running(other.id));
  EXPECT_FALSE(kept_agent.handles.stop_requested->load());
  // Listing by prefix prints nothing once both kinds of ref are gone.
  EXPECT_EQ(repo.run("git for-each-ref refs/quorbelin"), "");
  EXPECT_FALSE(fs::exists(sessions / "s1.json"));
  EXPECT_FALSE(EngineAccess::store(server()).thread(running.id));
  EXPECT_TRUE(EngineAccess::store(server()).thread(other.id));
  EXPECT_TRUE(server().list_folders().empty());
  // Removing a project forgets it in the engine but leaves the person's own files where they are.
  EXPECT_TRUE(fs::exists(repo / "a.txt"));
  std::lock_guard lock(EngineAccess::watched_project(server()).mutex);
  EXPECT_FALSE(EngineAccess::watched_project(server()).current);
  // The surviving agent is a real process group, so the test ends it and checks that nothing of it
  // outlives the test.
  EngineAccess::runner(server()).cancel(other.id);
  EXPECT_TRUE(kept_agent.ended());
  EXPECT_TRUE(group_gone(kept_agent.pid));
}

TEST_F(Projects, RelocationRefusals) {
  auto a = add("a");
  auto b = add("b");
  auto t = thread_of(a, 1);

  // One folder can belong to one project at a time, and the refusal names the project that holds
  // it.
  auto onto_other = server().relocate_project(a.id, b.path);
  ASSERT_FALSE(onto_other);
  EXPECT_EQ(onto_other.error(), b.path + " is already the folder of b");
  EXPECT_EQ(server().relocate_project("nope", folder("c").string()).error(), "unknown project nope");

  FakeAgent agent(orchestration::testing::script::kEcho);
  // From here the chat has a running agent, and this alone blocks the move: the same target "c" is
  // free, and the project's own path is accepted when nothing runs.
  ASSERT_TRUE(agent.enter(EngineAccess::runner(server()), t.id));
  for (const auto& target : {folder("c").string(), a.path}) {  // even onto its own folder
    auto refused = server().relocate_project(a.id, target);
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error(), "Stop this project's running tasks before changing its folder");
  }
  // A refusal has to come before any change, so both the paths and the chat's session are as they
  // were.
  EXPECT_EQ(settings().projects, (std::vector<Project>{a, b}));
  EXPECT_EQ(EngineAccess::store(server()).thread(t.id)->session_id, "session-1");
  EngineAccess::runner(server()).cancel(t.id);
  EXPECT_TRUE(agent.ended());
  EXPECT_TRUE(group_gone(agent.pid));
}

TEST_F(Projects, RelocationResetsTheThreadsSessionsOnlyWhenThePathChanges) {
  auto a = add("a");
  auto talked = thread_of(a, 2);
  auto silent = thread_of(a, 0);
  ASSERT_TRUE(server().watch_project(a.id, [](workspace::ProjectChanged) {}));

  // Moving a project onto its present path succeeds without effect: the sessions stay, and so does
  // the watcher.
  ASSERT_TRUE(server().relocate_project(a.id, a.path));
  EXPECT_EQ(EngineAccess::store(server()).thread(talked.id)->session_id, "session-1");
  EXPECT_FALSE(EngineAccess::store(server()).thread(talked.id)->context_pending);
  {
    std::lock_guard lock(EngineAccess::watched_project(server()).mutex);
    EXPECT_TRUE(EngineAccess::watched_project(server()).current);
  }

  auto moved_to = folder("moved");
  ASSERT_TRUE(server().relocate_project(a.id, moved_to.string()));
  // Only the path changes. The name stays "a" although the new folder is called "moved".
  EXPECT_EQ(settings().projects[0], (Project{a.id, a.name, moved_to.string()}));
  auto t1 = EngineAccess::store(server()).thread(talked.id);
  auto t2 = EngineAccess::store(server()).thread(silent.id);
  EXPECT_EQ(t1->session_id, std::nullopt);
  // Losing the session also loses what the agent knew of the conversation, so the chat with 2
  // messages is marked as still owing its context. The one with 0 messages has nothing to pass on
  // and stays unmarked.
  EXPECT_TRUE(t1->context_pending);
  EXPECT_EQ(t2->session_id, std::nullopt);
  EXPECT_FALSE(t2->context_pending);
  std::lock_guard lock(EngineAccess::watched_project(server()).mutex);
  // The old watcher was looking at the former folder, so it is dropped and a new watch has to be
  // asked for.
  EXPECT_FALSE(EngineAccess::watched_project(server()).current);
}

// The root is answered from the settings without looking at the disk, so a deleted folder still
// has one. An unknown id fails in the same words here and in list_files.
TEST_F(Projects, ProjectRootIsTheStoredPathEvenWhenTheFolderIsGone) {
  auto p = add("brief");
  fs::remove_all(p.path);
  auto root = server().project_root(p.id);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, fs::path(p.path));
  EXPECT_EQ(server().project_root("nope").error(), "unknown project nope");
  EXPECT_EQ(server().list_files("nope").error(), "unknown project nope");
}

TEST_F(Projects, ListFilesGivesTrackedAndUntrackedUpTo5000AndNothingOutsideGit) {
  Repo repo;
  repo.write(".gitignore", "ignored/\n");
  repo.write("tracked.txt", "t");
  repo.commit_all();
  // Neither file is tracked, but ignored/x matches .gitignore and must stay out of the list, while
  // untracked.txt must be in it.
  repo.run("mkdir ignored && touch ignored/x untracked.txt");
  auto p = server().add_project(repo.root().string());
  ASSERT_TRUE(p);
  auto few = server().list_files(p->id);
  ASSERT_TRUE(few) << few.error();
  EXPECT_THAT(*few, ::testing::UnorderedElementsAre(".gitignore", "tracked.txt", "untracked.txt"));

  // The loop creates 5010 files, which with the three from before makes 5013, so a result of
  // exactly 5000 shows the cap. The redirection makes an empty file without starting a process for
  // it.
  repo.run("mkdir many && i=0; while [ $i -lt 5010 ]; do : > many/f$i; i=$((i+1)); done");
  auto many = server().list_files(p->id);
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->size(), 5000u);

  auto plain = add("plain");
  system::testing::write_file(fs::path(plain.path) / "a.txt", "a");
  // A folder without a repository is not an error: the call succeeds with an empty list, even
  // though a.txt is there.
  auto none = server().list_files(plain.id);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Projects, SidebarFolders) {
  auto p = add("app");
  auto unknown = server().create_folder("nope", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown project nope");  // before the name is looked at
  EXPECT_EQ(server().create_folder(p.id, "  ").error(), "Name can't be empty");
  // Here the name is checked before the id, the reverse of create_folder: both arguments are bad
  // and the complaint is about the name.
  EXPECT_EQ(server().rename_folder("nope", " ").error(), "Name can't be empty");
  EXPECT_EQ(server().rename_folder("nope", "x").error(), "unknown folder nope");
  EXPECT_EQ(server().remove_folder("nope").error(), "unknown folder nope");

  auto first = server().create_folder(p.id, "  Bugs ");
  auto second = server().create_folder(p.id, "Ideas");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(uuid::is_v4(first->id));
  EXPECT_EQ(*first, (Folder{first->id, p.id, "Bugs"}));
  // The folders come back in the order they were created.
  EXPECT_EQ(server().list_folders(), (std::vector<Folder>{*first, *second}));
  ASSERT_TRUE(server().rename_folder(first->id, std::string(130, 'b')));
  EXPECT_EQ(server().folder(first->id)->name, std::string(120, 'b'));
  ASSERT_TRUE(server().remove_folder(first->id));
  EXPECT_EQ(server().list_folders(), std::vector<Folder>{*second});
}

TEST_F(Projects, CollapsedSections) {
  EXPECT_TRUE(server().collapsed_sections().empty());
  // Stored text that is not a list of strings reads as empty instead of failing. One wrong element
  // spoils the whole list: ["a",3] does not yield "a".
  for (std::string stored : {"not json", "{}", "[1,2]", R"(["a",3])"}) {
    ASSERT_TRUE(EngineAccess::store(server()).set_state("collapsed_sections", stored));
    EXPECT_TRUE(server().collapsed_sections().empty()) << stored;
  }
  ASSERT_TRUE(server().set_collapsed_sections({"zeta", "alpha"}));
  // "zeta" still comes before "alpha", so the caller's order is kept and not sorted.
  EXPECT_EQ(server().collapsed_sections(), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(EngineAccess::store(server()).state("collapsed_sections"), R"(["zeta","alpha"])");
}

// Records what the watcher delivers, for a test thread to wait on. The record is shared with the
// callback: the engine's watcher can deliver after the test's locals are gone, until the engine ends.
struct Deliveries {
  // The watcher's thread appends to got and the test's thread reads it, both under the mutex;
  // changed is notified after an append.
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<workspace::ProjectChanged> got;
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();

  std::function<void(workspace::ProjectChanged)> callback() {
    // Captures a copy of the shared pointer and not `this`, so the callback stays valid after
    // Deliveries is gone. The copy also adds one to the use count, by which a test can tell when
    // the callback has been let go.
    return [record = record](workspace::ProjectChanged c) {
      std::lock_guard lock(record->mutex);
      record->got.push_back(std::move(c));
      record->changed.notify_all();
    };
  }
  // The caller must already hold the record's mutex; taking it here would deadlock inside the
  // waits below, which call this with the lock held.
  bool seen_locked(const std::string& path) {
    for (const auto& c : record->got)
      for (const auto& p : c.paths)
        if (p == path) return true;
    return false;
  }
  bool wait_for_path(const std::string& path, std::chrono::seconds limit = system::testing::kStuck) {
    std::unique_lock lock(record->mutex);
    // The predicate is tested before any waiting, so an earlier delivery counts, and a limit of
    // zero simply asks what has arrived so far.
    return record->changed.wait_for(lock, limit, [&] { return seen_locked(path); });
  }
  // The watcher installs its watches on its own thread after starting, so a change made at once
  // may go unseen: write the file again until it is reported.
  bool write_until_seen(const fs::path& root, const std::string& rel, std::chrono::seconds limit = system::testing::kStuck) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      // The counter gives each write different content. A delivery that comes before the lock is
      // taken is not missed, since the wait looks through the whole record first.
      system::testing::write_file(root / rel, std::to_string(i));
      std::unique_lock lock(record->mutex);
      if (record->changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return seen_locked(rel); })) return true;
    }
    return false;
  }
};

TEST_F(Projects, WatchingDeliversChangesWithTheBranchAndKeepsOneWatcher) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all();
  auto p = server().add_project(repo.root().string());
  ASSERT_TRUE(p);
  EXPECT_EQ(server().watch_project("nope", [](workspace::ProjectChanged) {}).error(), "unknown project nope");

  Deliveries seen;
  ASSERT_TRUE(server().watch_project(p->id, seen.callback()));
  std::shared_ptr<watch::ProjectWatcher> first;
  {
    std::lock_guard lock(EngineAccess::watched_project(server()).mutex);
    // Keeping this copy holds the first watcher in memory, so a replacement could not get the same
    // address and pass for it in the comparison below.
    first = EngineAccess::watched_project(server()).current->second;
  }
  // Watching the same project again succeeds but keeps the first callback; this one fails the test
  // if it is ever called.
  ASSERT_TRUE(server().watch_project(p->id, [](workspace::ProjectChanged) { ADD_FAILURE() << "second callback"; }));
  {
    std::lock_guard lock(EngineAccess::watched_project(server()).mutex);
    EXPECT_EQ(EngineAccess::watched_project(server()).current->second, first);
  }

  ASSERT_TRUE(seen.write_until_seen(repo.root(), "b.txt"));
  // Held to the end of the test because `change` refers into the vector, and another delivery
  // could move its elements.
  std::lock_guard lock(seen.record->mutex);
  const auto& change = seen.record->got.back();
  EXPECT_EQ(change.project_id, p->id);
  EXPECT_EQ(change.branch, "main");
  ASSERT_TRUE(change.changes);
}

TEST_F(Projects, WatchingAnotherProjectStopsTheFirstWatcher) {
  auto a = add("a");
  auto b = add("b");
  Deliveries from_a, from_b;
  ASSERT_TRUE(server().watch_project(a.id, from_a.callback()));
  // Proves that the first watcher works before it is replaced; otherwise the silence checked at
  // the end would mean nothing.
  ASSERT_TRUE(from_a.write_until_seen(a.path, "before.txt"));
  ASSERT_TRUE(server().watch_project(b.id, from_b.callback()));
  ASSERT_TRUE(from_b.write_until_seen(b.path, "x.txt"));
  // The first watcher's thread ends, letting go of its handler and with it of the only other hold
  // on `from_a`'s record: nothing can reach it any more.
  EXPECT_TRUE(system::testing::eventually([&] { return from_a.record.use_count() == 1; }))
      << "the first project's watcher still runs";
  system::testing::write_file(fs::path(a.path) / "y.txt", "y");
  EXPECT_FALSE(from_a.wait_for_path("y.txt", std::chrono::seconds(0)));
}

TEST_F(Projects, AfterTheEngineIsGoneChangesProduceNothing) {
  auto p = add("app");
  Deliveries seen;
  ASSERT_TRUE(server().watch_project(p.id, seen.callback()));
  ASSERT_TRUE(seen.write_until_seen(p.path, "before.txt"));
  // Keep the watcher running past the engine, as a copy held elsewhere would.
  std::shared_ptr<watch::ProjectWatcher> still_running;
  {
    std::lock_guard lock(EngineAccess::watched_project(server()).mutex);
    still_running = EngineAccess::watched_project(server()).current->second;
  }
  // A weak pointer can tell when the server is destroyed without keeping it alive. After the reset
  // below, server() has nothing to refer to and must not be called.
  std::weak_ptr<Server> weak = engine.server;
  engine.server.reset();
  // A delivery still in flight holds the engine for that one call; then nothing does.
  ASSERT_TRUE(system::testing::eventually([&] { return weak.expired(); })) << "something still holds the engine";
  system::testing::write_file(fs::path(p.path) / "late.txt", "x");
  // The watcher itself still runs, so silence has to be waited for: two seconds give it time to
  // notice the file and show that nothing is delivered.
  EXPECT_FALSE(seen.wait_for_path("late.txt", std::chrono::seconds(2)));
}

TEST_F(Projects, TheEngineMayBeReleasedOnTheWatchersOwnThread) {
  auto p = add("app");
  std::promise<void> entered, release;
  // A shared future can be copied into the callback, which a plain future cannot.
  auto released = release.get_future().share();
  std::promise<std::thread::id> finished;
  bool first = true;
  ASSERT_TRUE(server().watch_project(p.id, [&, released](workspace::ProjectChanged) {
    // Repeated saves may bring several batches, but a promise can be fulfilled just once and a
    // second set_value would throw. Later calls therefore return at once.
    if (!std::exchange(first, false)) return;
    entered.set_value();
    // Holds the delivery open until the test has given up its own reference, so that the engine's
    // last one is dropped on this thread.
    released.wait();
    finished.set_value(std::this_thread::get_id());
  }));
  std::weak_ptr<Server> weak = engine.server;
  auto in_callback = entered.get_future();
  // The watcher may still be settling on its folders: the file is saved again until a batch comes.
  int saves = 0;
  ASSERT_TRUE(system::testing::eventually([&] {
    if (in_callback.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) return true;
    system::testing::write_file(fs::path(p.path) / "a.txt", std::to_string(saves++));
    return false;
  })) << "no batch reached the watcher's handler";
  engine.server.reset();  // the watcher's handler now holds the last reference
  EXPECT_FALSE(weak.expired());
  release.set_value();
  auto watcher_thread = finished.get_future().get();
  // The callback ran on a thread other than the test's. The server is then destroyed there as the
  // delivery ends, so its teardown must cope with running on the watcher's own thread, which
  // cannot wait for itself.
  EXPECT_NE(watcher_thread, std::this_thread::get_id());
  EXPECT_TRUE(system::testing::eventually([&] { return weak.expired(); })) << "something still holds the engine";
}

}  // namespace
}  // namespace quorbelin
