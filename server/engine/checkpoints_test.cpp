// The engine's checkpoint operations and the watcher's change attribution against a real engine:
// its store on a real database file, a real project repository and a real project watcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "engine/access.h"
#include "engine/test_engine.h"
#include "orchestration/changes/attribution.h"
#include "orchestration/changes/checkpoint.h"
#include "orchestration/output/events/events.h"
#include "orchestration/runner.h"
#include "orchestration/turn/test_agents.h"
#include "persistence/database.h"
#include "watch/watcher.h"
#include "workspace/git.h"
#include "workspace/test_repo.h"

namespace quorbelin {
namespace {

using ::quorbelin::testing::EngineAccess;
namespace stdfs = std::filesystem;
namespace attribution = orchestration::changes::attribution;
namespace checkpoint = orchestration::changes::checkpoint;
using system::testing::read_file;
using threads::messages::Message;
using threads::messages::MessageStatus;
using threads::messages::Role;
using threads::ops::NewThread;
using threads::types::AccessMode;
using threads::types::AgentKind;
using threads::types::Goal;
using threads::types::Thread;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using workspace::testing::Repo;

// Runs the checkpoint operations and the change attribution of a real engine against a project
// whose repository starts with a.txt and b.txt committed. Tests write their messages straight into
// the store, capture checkpoints, alter files on disk, and then compare the files, the stored
// thread and the git refs after a restore. For attribution, fake agents stand in as running turns,
// and each shares its record with the test. Events come back through the engine's callback into a
// list guarded by the mutex, which the helpers copy out under that lock.
class Changes : public ::testing::Test {
 protected:
  // The callback can fire on a thread other than the test's, as with the watcher's batches, so the
  // list is filled under the mutex and waiters are woken after each event.
  Changes()
      : engine_([this](const AgentEventEnvelope& e) {
          std::lock_guard lock(mutex_);
          events_.push_back(orchestration::output::events::to_json(e));
          changed_.notify_all();
        }) {}
  void SetUp() override {
    ASSERT_TRUE(engine_.server);
    repo_.write("a.txt", "a\n");
    repo_.write("b.txt", "b\n");
    // Committing both files gives a clean tree, so whatever a test writes afterwards shows up as a
    // change against this commit.
    repo_.commit_all();
    auto p = server().add_project(repo_.root().native());
    ASSERT_TRUE(p) << p.error();
    project_ = p->id;
  }

  Server& server() { return *engine_.server; }
  persistence::Store& store() { return EngineAccess::store(server()); }
  orchestration::Runner& runner() { return EngineAccess::runner(server()); }
  // A fake agent entered into the runner as the thread's running turn, sharing `record`.
  std::unique_ptr<orchestration::testing::FakeAgent> running_with(const std::string& thread,
                                                                  std::shared_ptr<attribution::Attribution> record) {
    // The caller must keep the returned agent for as long as the turn should count as running,
    // since destroying it ends the turn in the runner. The record is in place before the agent
    // enters, and the test keeps its own pointer to the same object to feed and inspect it.
    auto agent = std::make_unique<orchestration::testing::FakeAgent>(orchestration::testing::script::kEcho);
    agent->handles.attribution = std::move(record);
    EXPECT_TRUE(agent->enter(runner(), thread));
    return agent;
  }

  // A thread of the project (or a plain chat) with messages of these ids, unique across threads:
  // "r…" replies ("rs…" still streaming), the others the person's.
  Thread thread(const std::vector<std::string>& ids, bool in_project = true) {
    NewThread spec{std::nullopt, std::nullopt, AgentKind::Claude, std::nullopt, AccessMode::Supervised,
                   std::nullopt, std::nullopt, false};
    if (in_project) spec.project_id = project_;
    auto t = server().create_thread(spec);
    EXPECT_TRUE(t) << t.error();
    // Messages go in through the store, so no turn has to run to produce them. The thread is read
    // again at the end because the value create_thread returned predates this update.
    EXPECT_TRUE(store().update_thread(t->id, [&](Thread& th) {
      for (const auto& id : ids) {
        Message m;
        m.id = id;
        // Both prefixes are tested separately: "rs1" is an assistant reply still streaming, "r1" a
        // complete assistant reply, and "u1" or "c1" a complete user message.
        m.role = id.starts_with("r") ? Role::Assistant : Role::User;
        m.status = id.starts_with("rs") ? MessageStatus::Streaming : MessageStatus::Complete;
        th.messages.emplace_back(m);
      }
      // A session and a goal are set on every thread so that a restore has something to clear.
      th.session_id = "session-1";
      th.goal = Goal{.objective = "ship it"};
    }));
    return *server().thread(t->id);
  }
  static std::vector<std::string> ids_of(const Thread& t) {
    std::vector<std::string> ids;
    for (const auto& m : t.messages) ids.push_back(m->id);
    return ids;
  }
  std::vector<Json> events() {
    // Returns a copy, so callers can walk the events without holding the lock.
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The fileTouched events so far, as "thread reply path".
  std::vector<std::string> touched() {
    // Takes the mutex through events(), and the mutex is not recursive, so a caller must not
    // already hold it.
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e["event"]["type"] == "fileTouched")
        out.push_back(fmt::format("{} {} {}", e["threadId"].get<std::string>(), e["event"]["messageId"].get<std::string>(),
                                  e["event"]["path"].get<std::string>()));
    return out;
  }

  Repo repo_;
  std::string project_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  // Declared last so that it is built after, and destroyed before, the mutex, condition variable
  // and event list its callback uses. Moving it up would let an event reach members that do not
  // exist yet or are already gone.
  quorbelin::testing::TestEngine engine_;
};

TEST_F(Changes, CheckpointsAreTakenAndListedOnlyForProjectThreads) {
  Thread chat = thread({"c1"}, false);
  // Capturing for a plain chat is a quiet no-op rather than an error. The ref count at the end
  // confirms it: two refs for the two project captures, none for this one.
  server().capture_checkpoint(chat.id, "c1");
  EXPECT_THAT(server().checkpoints(chat.id), IsEmpty());
  Thread task = thread({"u1", "r1", "u2"});
  server().capture_checkpoint(task.id, "u1");
  server().capture_checkpoint(task.id, "u2");
  EXPECT_THAT(server().checkpoints(task.id), ElementsAre("u1", "u2"));
  EXPECT_THAT(server().checkpoints("no-such-thread"), IsEmpty());
  EXPECT_EQ(repo_.run("git for-each-ref refs/quorbelin | wc -l"), "2\n");
}

TEST_F(Changes, RestoreRefusesInTheOrderOfItsChecksAndChangesNothing) {
  Thread chat = thread({"c1"}, false);
  Thread task = thread({"u1", "r1", "u2"});
  server().capture_checkpoint(task.id, "u1");
  // The file now differs from the checkpoint of u1, so a refusal that still touched the files
  // would show as "a\n" at the end.
  repo_.write("a.txt", "changed\n");
  struct Case {
    std::string thread, message;
    bool running;
    std::string error;
  };
  // Some cases break several rules at once, which pins the order of the checks. The running chat
  // gets the running-turn error, so that check comes before the project check; once idle, the same
  // chat gets the project error. An unknown message is reported before a missing checkpoint, which
  // covers both the reply r1 and the never-captured u2.
  const Case cases[] = {
      {task.id, "u1", true, "Stop the running turn before restoring a checkpoint"},
      {chat.id, "c1", true, "Stop the running turn before restoring a checkpoint"},
      {chat.id, "c1", false, "Only project tasks have checkpoints"},
      {"no-such-thread", "u1", false, "Only project tasks have checkpoints"},
      {task.id, "u9", false, "Message not found"},
      {task.id, "r1", false, "This message has no checkpoint to restore"},
      {task.id, "u2", false, "This message has no checkpoint to restore"},
  };
  for (const auto& c : cases) {
    std::optional<orchestration::testing::FakeAgent> agent;
    if (c.running) {
      agent.emplace(orchestration::testing::script::kEcho);
      ASSERT_TRUE(agent->enter(runner(), c.thread));
    }
    auto restored = server().restore_checkpoint(c.thread, c.message);
    // Takes the turn out of the runner before the assertions and the next case, which may expect
    // the same thread to be idle.
    agent.reset();
    ASSERT_FALSE(restored) << c.thread << " " << c.message;
    EXPECT_EQ(restored.error(), c.error) << c.thread << " " << c.message;
  }
  EXPECT_EQ(read_file(repo_ / "a.txt"), "changed\n");
  EXPECT_EQ(ids_of(*server().thread(task.id)), (std::vector<std::string>{"u1", "r1", "u2"}));
  EXPECT_THAT(server().checkpoints(task.id), ElementsAre("u1"));
}

TEST_F(Changes, RestoringALaterMessageKeepsTheEarlierOnes) {
  Thread task = thread({"u1", "r1", "u2", "r2", "u3"});
  server().capture_checkpoint(task.id, "u1");
  repo_.write("a.txt", "turn one\n");
  // This checkpoint holds a.txt as "turn one\n" and has no c.txt, which is the state the first
  // restore must bring back.
  server().capture_checkpoint(task.id, "u2");
  repo_.write("a.txt", "turn two\n");
  repo_.write("c.txt", "created\n");
  // Leaves a turn-end ref for u2, so that the test can see the restore remove it along with the
  // checkpoints. The returned trees are not put on a message here.
  auto trees = checkpoint::record_end(repo_.root(), task.id, "u2", {"r2"});
  ASSERT_TRUE(trees);
  server().capture_checkpoint(task.id, "u3");

  auto restored = server().restore_checkpoint(task.id, "u2");
  ASSERT_TRUE(restored) << restored.error();
  // The restored message goes too, with everything after it: of u1, r1, u2, r2, u3 only u1 and r1
  // stay, and the checkpoints of u2 and u3 disappear with their messages.
  EXPECT_EQ(ids_of(*restored), (std::vector<std::string>{"u1", "r1"}));
  EXPECT_EQ(restored->session_id, std::nullopt);
  EXPECT_EQ(restored->goal, std::nullopt);
  // Earlier messages remain but their session was dropped, so the context is marked pending. After
  // the second restore no message is left and the flag is false.
  EXPECT_TRUE(restored->context_pending);
  EXPECT_EQ(*server().thread(task.id), *restored);
  EXPECT_THAT(server().checkpoints(task.id), ElementsAre("u1"));
  EXPECT_EQ(read_file(repo_ / "a.txt"), "turn one\n");
  EXPECT_FALSE(stdfs::exists(repo_ / "c.txt"));
  EXPECT_EQ(repo_.run(fmt::format("git for-each-ref --format='%(refname)' refs/quorbelin/turn-ends")), "");

  restored = server().restore_checkpoint(task.id, "u1");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_THAT(restored->messages, IsEmpty());
  EXPECT_FALSE(restored->context_pending);
  EXPECT_EQ(read_file(repo_ / "a.txt"), "a\n");
  EXPECT_THAT(server().checkpoints(task.id), IsEmpty());
  // What each restore replaced stays under a ref of the thread until the thread goes.
  EXPECT_EQ(repo_.run("git for-each-ref refs/quorbelin/restores | wc -l"), "2\n");
  server().delete_thread(task.id);
  EXPECT_EQ(repo_.run("git for-each-ref refs/quorbelin"), "");
}

TEST_F(Changes, RestoreTakesBackOnlyWhatTheThreadsRecordedTurnsChanged) {
  Thread task = thread({"u1", "r1", "u2", "r2"});
  server().capture_checkpoint(task.id, "u1");
  repo_.write("a.txt", "turn one\n");
  auto one = checkpoint::record_end(repo_.root(), task.id, "u1", {"r1"});
  // Written after the first turn's end was recorded and before the second turn's checkpoint, so
  // this edit falls inside neither turn's span and must survive.
  repo_.write("b.txt", "the person, between the turns\n");
  server().capture_checkpoint(task.id, "u2");
  repo_.write("made.txt", "turn two\n");
  auto two = checkpoint::record_end(repo_.root(), task.id, "u2", {"r2"});
  ASSERT_TRUE(one && two);
  // The restore finds what each turn changed from the trees on its reply, so they are stored on r1
  // and r2, at indexes 1 and 3. Between them they cover a.txt and made.txt, which is exactly what
  // the restore undoes.
  ASSERT_TRUE(store().update_thread(task.id, [&](Thread& t) {
    t.messages[1].mut().turn = *one;
    t.messages[3].mut().turn = *two;
  }));
  repo_.write("other.txt", "another chat's file\n");

  auto restored = server().restore_checkpoint(task.id, "u1");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_THAT(restored->messages, IsEmpty());
  EXPECT_EQ(read_file(repo_ / "a.txt"), "a\n");
  EXPECT_FALSE(stdfs::exists(repo_ / "made.txt"));
  EXPECT_EQ(read_file(repo_ / "b.txt"), "the person, between the turns\n");
  EXPECT_EQ(read_file(repo_ / "other.txt"), "another chat's file\n");
}

TEST_F(Changes, AFailedStoreWriteKeepsTheCheckpointForAnotherTry) {
  Thread task = thread({"u1", "r1"});
  server().capture_checkpoint(task.id, "u1");
  repo_.write("a.txt", "changed\n");
  {
    // A second connection adds the trigger to the database file itself, so it also applies to the
    // engine's own connection. The block closes this connection before the restore runs.
    SQLite::Database db(engine_.dir / "data" / persistence::kDatabaseFile, SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER refuse BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto restored = server().restore_checkpoint(task.id, "u1");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "Database error: refused");
  // The files are put back before the messages are deleted, so the refused delete leaves a.txt
  // restored while the messages and the checkpoint are still there for a second attempt.
  EXPECT_EQ(read_file(repo_ / "a.txt"), "a\n");
  EXPECT_EQ(ids_of(*server().thread(task.id)), (std::vector<std::string>{"u1", "r1"}));
  EXPECT_THAT(server().checkpoints(task.id), ElementsAre("u1"));
  {
    SQLite::Database db(engine_.dir / "data" / persistence::kDatabaseFile, SQLite::OPEN_READWRITE);
    db.exec("DROP TRIGGER refuse");
  }
  restored = server().restore_checkpoint(task.id, "u1");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_THAT(restored->messages, IsEmpty());
  // The first attempt's replaced tree is the one kept.
  std::string kept = checkpoint::restore_ref(task.id, "u1");
  // By the second attempt a.txt already reads "a\n". Saving the tree again under the same ref
  // would lose the only copy of "changed\n", so the ref must still point at the first one.
  EXPECT_EQ(repo_.run(fmt::format("git cat-file blob {}:a.txt", kept)), "changed\n");
}

// Two running turns of the project, each with a reply in progress and its own record.
struct Running {
  std::string thread, reply;
  std::shared_ptr<attribution::Attribution> record;
};

TEST_F(Changes, EachRunningTurnGetsTheChangesItMade) {
  Thread a = thread({"u1", "rs1"}), b = thread({"u2", "rs2"});
  Thread idle = thread({"u3", "r3"});
  // Taken while the tree is clean and before any tool starts, so both files written below count as
  // new changes for each of the three records.
  auto baseline = *workspace::git::git_changes(repo_.root());
  std::vector<Running> turns{{a.id, "rs1", attribution::Attribution::shared(baseline)},
                             {b.id, "rs2", attribution::Attribution::shared(baseline)},
                             {idle.id, "r3", attribution::Attribution::shared(baseline)}};
  std::vector<std::unique_ptr<orchestration::testing::FakeAgent>> agents;
  for (const auto& t : turns) agents.push_back(running_with(t.thread, t.record));
  // The first turn names a.txt as its target, while the other two run commands whose text names no
  // file. So a.txt goes to the first turn, and out.txt, which nobody named, to the second. The
  // third turn also runs a command, but its reply r3 is already complete and receives nothing.
  turns[0].record->tool_started("w", std::nullopt, attribution::Reach::of_paths({"a.txt"}));
  turns[1].record->tool_started("s", std::nullopt, attribution::Reach::of_text("npm test"));
  turns[2].record->tool_started("s", std::nullopt, attribution::Reach::of_text("make"));

  repo_.write("a.txt", "written\n");
  repo_.write("out.txt", "built\n");
  auto now = watch::Instant::clock::now();
  auto changes = *workspace::git::git_changes(repo_.root());
  server().note_project_changes(project_, changes, {{"a.txt", now}, {"out.txt", now}});
  EXPECT_THAT(touched(),
              ::testing::UnorderedElementsAre(fmt::format("{} rs1 a.txt", a.id), fmt::format("{} rs2 out.txt", b.id)));
  EXPECT_THAT((*server().thread(a.id)).messages[1]->files, ElementsAre("a.txt"));
  EXPECT_THAT((*server().thread(b.id)).messages[1]->files, ElementsAre("out.txt"));
  // The second turn's record notes a.txt as another turn's work, so its open-ended command does
  // not claim the file.
  EXPECT_TRUE(turns[1].record->foreign.contains("a.txt"));

  // Another project's batch, or a path already among the reply's files, reaches no reply.
  server().note_project_changes("another-project", changes, {{"a.txt", now}});
  // Emptying both sets removes what the record itself remembers of earlier batches, leaving the
  // reply's stored file list to stop a.txt from being announced twice. The count stays at the two
  // events from the first batch.
  turns[0].record->foreign.clear();
  turns[0].record->pending.clear();
  server().note_project_changes(project_, changes, {{"a.txt", now}});
  EXPECT_EQ(touched().size(), 2u);
}

TEST_F(Changes, TheProjectWatcherHandsItsBatchesToTheRunningTurns) {
  Thread a = thread({"u1", "rs1"});
  auto record = attribution::Attribution::shared(*workspace::git::git_changes(repo_.root()));
  auto agent = running_with(a.id, record);
  record->tool_started("w", std::nullopt, attribution::Reach::of(threads::messages::ToolCall{
                                              .id = "w", .name = "Write", .summary = "notes.md"}));
  std::vector<std::vector<std::string>> seen_touched;  // fileTouched events at each record's arrival
  ASSERT_TRUE(server().watch_project(project_, [&](workspace::ProjectChanged) {
    // The snapshot is taken before the lock below because touched() locks the same mutex. It shows
    // which fileTouched events had already gone out when the interface's record arrived.
    auto now = touched();
    std::lock_guard lock(mutex_);
    seen_touched.push_back(now);
    changed_.notify_all();
  }));
  // The watcher sets its watches up on its own thread just after it starts, so the file is written
  // again until a batch tells of it.
  std::unique_lock lock(mutex_);
  bool arrived = false;
  auto deadline = std::chrono::steady_clock::now() + system::testing::kStuck;
  // Each pass writes different text, so every write is a real change. The wait releases the mutex
  // for up to 200 ms, which lets the callbacks in, and the deadline bounds the whole loop.
  for (int i = 0; !arrived && std::chrono::steady_clock::now() < deadline; ++i) {
    repo_.write("notes.md", fmt::format("notes {}\n", i));
    arrived = changed_.wait_for(lock, std::chrono::milliseconds(200), [&] {
      // Only a non-empty snapshot counts, which proves the order: the reply had its fileTouched
      // event before the interface heard of the project change.
      return std::any_of(seen_touched.begin(), seen_touched.end(), [](const auto& t) { return !t.empty(); });
    });
  }
  ASSERT_TRUE(arrived) << "no fileTouched before the interface's record; records: " << seen_touched.size();
  auto first = *std::find_if(seen_touched.begin(), seen_touched.end(), [](const auto& t) { return !t.empty(); });
  // However often the loop wrote notes.md, the first non-empty snapshot must hold a single event
  // for it.
  EXPECT_THAT(first, ElementsAre(fmt::format("{} rs1 notes.md", a.id)));
}

}  // namespace
}  // namespace quorbelin
