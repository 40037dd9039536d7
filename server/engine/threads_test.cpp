// The engine's thread operations against a real engine: its store on a real database file, real
// scratch and session folders, a real project repository, and the chat log read back from disk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/uuid.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "logging/thread_log.h"
#include "orchestration/output/events/events.h"
#include "orchestration/runner.h"
#include "orchestration/turn/process.h"
#include "orchestration/turn/test_agents.h"
#include "persistence/store.h"
#include "provider/agent_paths/agent_paths.h"
#include "threads/titles/titles.h"
#include "workspace/test_repo.h"

namespace quorbelin {
namespace {

using ::quorbelin::testing::EngineAccess;

namespace stdfs = std::filesystem;
using system::testing::read_file;
using system::testing::write_file;
using system::testing::write_script;
using threads::messages::Approval;
using threads::messages::Message;
using threads::messages::MessageStatus;
using threads::messages::ToolCall;
using threads::ops::NewThread;
using threads::types::AccessMode;
using threads::types::AgentKind;
using threads::types::Thread;
using threads::types::ThreadParent;

// Runs the operations on an opened engine and records each event it publishes. Events can arrive
// on other threads, so the list is guarded by mutex_ and each arrival wakes whoever waits on
// changed_.
class Operations : public ::testing::Test {
 protected:
  // The callback captures this and may run as soon as the engine opens, so the mutex, condition
  // and list it uses must be built before engine_.
  Operations()
      : engine_([this](const AgentEventEnvelope& e) {
          std::lock_guard lock(mutex_);
          events_.push_back(e);
          changed_.notify_all();
        }) {}
  void SetUp() override {
    ASSERT_TRUE(engine_.server);
    // Chat lines are logged at Info; with a stricter level the log comparisons would find nothing.
    logging::thread_log::THREAD_LOG.set_level(logging::LogLevel::Info);
  }

  Server& server() { return *engine_.server; }
  // The values are given by position, so this list has to follow the order of NewThread's fields.
  static NewThread chat(AgentKind agent = AgentKind::Claude) {
    return NewThread{std::nullopt, std::nullopt, agent, std::nullopt, AccessMode::Supervised, std::nullopt,
                     std::nullopt, false};
  }
  // After a failed creation the test goes on with an empty Thread instead of reading a missing
  // value; the failure is already recorded.
  Thread create(NewThread spec = chat()) {
    auto t = server().create_thread(spec);
    EXPECT_TRUE(t) << t.error();
    return t.value_or(Thread{});
  }
  void add_message(const std::string& thread_id, Message m) {
    // Writes the message directly into the store, as no agent runs to produce it. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(EngineAccess::store(server()).update_thread(thread_id, [&](Thread& t) { t.messages.emplace_back(m); }));
  }
  static Message message(std::string id, MessageStatus status = MessageStatus::Complete) {
    Message m;
    m.id = std::move(id);
    m.status = status;
    return m;
  }
  std::string project(const stdfs::path& folder) {
    // Gives the id of the new project, or an empty string after recording the failure.
    auto p = server().add_project(folder.native());
    EXPECT_TRUE(p) << p.error();
    return p ? p->id : "";
  }
  // The "chat" lines of a thread's chat log, as written to its file.
  std::vector<std::string> chat_lines(const std::string& thread_id) {
    auto answer = logging::thread_log::THREAD_LOG.report(thread_id, "report");
    if (!answer) return {"chat log not started"};
    auto path = answer->get();
    if (!path) return {path.error()};
    std::vector<std::string> lines;
    std::string text = read_file(*path);
    for (size_t i = 0; i < text.size();) {
      size_t nl = text.find('\n', i);
      // A last line without a newline ends at the end of the text, and the step to nl + 1 then
      // ends the loop.
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(i, nl - i);
      // " chat: " is 7 characters long, so a line ending in " chat: renamed" gives "renamed".
      // Lines from other sources lack the marker and are skipped.
      if (auto at = line.find(" chat: "); at != std::string::npos) lines.push_back(line.substr(at + 7));
      i = nl + 1;
    }
    return lines;
  }
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    // Keeps only the "event" part of each envelope, so the comparisons need not repeat the thread
    // id.
    for (auto& e : events_) out.push_back(orchestration::output::events::to_json(e)["event"]);
    return out;
  }

  // Git's environment is set before the engine opens: its start-up threads read the environment.
  struct GitIsolated {
    // This member stands first because members are built in the order they are declared; moved
    // below engine_, it would change the environment while start-up threads read it.
    GitIsolated() { workspace::testing::isolate_git(); }
  } git_isolated_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AgentEventEnvelope> events_;
  // Declared last, so it is built after and destroyed before the mutex, condition and list its
  // callback uses.
  testing::TestEngine engine_;
};

TEST_F(Operations, CreateTitlesAndPlacesNewThreads) {
  Thread first = create();
  EXPECT_EQ(first.title, "New chat");
  EXPECT_TRUE(uuid::is_v4(first.id));
  // The negated creation time puts newer threads first in the sorted list.
  EXPECT_EQ(first.position, -static_cast<int64_t>(first.created_at));
  // The returned thread must equal the stored one in full, since the interface works with the
  // returned value.
  EXPECT_EQ(server().thread(first.id), first);

  workspace::testing::Repo repo;
  NewThread in_project = chat(AgentKind::Codex);
  // The project is a real repository, and its id makes the thread a task titled "New task".
  in_project.project_id = project(repo.root());
  in_project.model = "gpt-5";
  Thread task = create(in_project);
  EXPECT_EQ(task.title, "New task");
  EXPECT_EQ(chat_lines(task.id),
            std::vector<std::string>{
                "created: Codex, model gpt-5, Supervised access, effort default, plan mode false, in a project"});

  NewThread given = chat();
  given.id = uuid::v4();
  // A caller may choose the id itself, as long as it is a UUID that is not in use.
  EXPECT_EQ(create(given).id, *given.id);
  EXPECT_FALSE(server().create_thread(given));  // the id is taken: the first thread stays as it was

  // The id names the chat's scratch folder, so one with path parts is refused before anything is
  // stored.
  given.id = "../../outside";
  EXPECT_EQ(server().create_thread(given).error(), "A chat's id must be a UUID: ../../outside");
  in_project.project_id = "nope";
  EXPECT_EQ(server().create_thread(in_project).error(), "unknown project nope");
  EXPECT_EQ(server().thread("nope").error(), "Chat not found");
  // The first chat, the task and the one with a given id; none of the refused creations left a
  // thread behind.
  EXPECT_EQ(server().list_threads().size(), 3u);
}

TEST_F(Operations, ForkAtTheFirstMessage) {
  Thread source = create();
  Message first = message("m1");
  // The queued mark checks that a fork doesn't carry over a message still waiting to be sent.
  first.queued = true;
  add_message(source.id, first);
  // A streaming reply with an open approval stands for a turn in progress when the fork is made.
  Message reply = message("m2", MessageStatus::Streaming);
  reply.approvals.push_back(Approval{"a1"});
  add_message(source.id, reply);

  auto fork = server().fork_thread(source.id, "m1");
  ASSERT_TRUE(fork) << fork.error();
  // A fork includes the message it is made at and nothing after it, so m1 alone is copied, under a
  // new id.
  ASSERT_EQ(fork->messages.size(), 1u);
  EXPECT_NE(fork->messages[0]->id, "m1");
  EXPECT_FALSE(fork->messages[0]->queued);
  EXPECT_EQ(fork->title, "New chat (fork)");
  // The new thread has messages but no agent that knows them, which is what this flag records.
  EXPECT_TRUE(fork->context_pending);
  EXPECT_EQ(server().thread(fork->id), *fork);
  EXPECT_EQ(chat_lines(fork->id), std::vector<std::string>{"forked from " + source.id + " at message m1"});

  // Taken while the reply streams: the copy is closed, the source still runs.
  auto whole = server().fork_thread(source.id, "m2");
  ASSERT_TRUE(whole);
  // No agent will finish the copied reply, so it is closed as cancelled and its open approval as
  // denied.
  EXPECT_EQ(whole->messages[1]->status, MessageStatus::Cancelled);
  EXPECT_EQ(whole->messages[1]->approvals[0].status, threads::messages::ApprovalStatus::Denied);
  // Reads the source again to show that closing the copy did not touch the original message.
  EXPECT_EQ(server().thread(source.id)->messages[1]->status, MessageStatus::Streaming);

  EXPECT_EQ(server().fork_thread(source.id, "zz").error(), "Message not found");
  EXPECT_EQ(server().fork_thread("nope", "m1").error(), "Chat not found");
}

TEST_F(Operations, RenameTrimsAndCutsTo120Characters) {
  Thread t = create();
  // The blanks at both ends go before the cut, so 200 letters give exactly 120 and no space takes
  // up a place.
  ASSERT_TRUE(server().rename_thread(t.id, "  " + std::string(200, 'r') + "\n"));
  EXPECT_EQ(server().thread(t.id)->title, std::string(120, 'r'));
  // U+3000 is the ideographic space, so blanks outside ASCII must count as empty as well.
  EXPECT_EQ(server().rename_thread(t.id, " \t\u3000").error(), "Name can't be empty");
  EXPECT_EQ(server().rename_thread("nope", "x").error(), "Chat not found");
  EXPECT_EQ(chat_lines(t.id).back(), "renamed");
}

TEST_F(Operations, TheAgentChangesOnlyBeforeTheConversation) {
  Thread empty = create();
  // An empty thread has no conversation to lose, so agent and model can change together.
  ASSERT_TRUE(server().set_thread_model(empty.id, AgentKind::Codex, "gpt-5"));
  EXPECT_EQ(server().thread(empty.id)->agent, AgentKind::Codex);

  Thread talking = create();
  // A single stored message is enough to fix the agent; no session is needed.
  add_message(talking.id, message("m1"));
  EXPECT_EQ(server().set_thread_model(talking.id, AgentKind::Codex, std::nullopt).error(),
            "The agent can't change after the conversation has started");
  // The refusal comes before the store is changed, so the old agent is still there.
  EXPECT_EQ(server().thread(talking.id)->agent, AgentKind::Claude);
  ASSERT_TRUE(server().set_thread_model(talking.id, AgentKind::Claude, "opus"));  // the model may change
  ASSERT_TRUE(server().set_thread_model(talking.id, AgentKind::Claude, "opus"));  // unchanged: no line

  auto fork = server().fork_thread(talking.id, "m1");
  // The fork has a message too, but its context is still pending, so the agent can change where it
  // couldn't for the source.
  ASSERT_TRUE(server().set_thread_model(fork->id, AgentKind::Api, std::nullopt));
  auto lines = chat_lines(talking.id);
  EXPECT_EQ(lines.back(), "agent Claude, model opus");
  // Three calls were made on this thread: one refused, one that changed the model and one that
  // repeated it. Only the change may leave a line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "agent Claude, model opus"), 1);
}

// A model or effort that begins with "-" would reach an agent's command line as an option; one with
// a control character is no name any model list holds. Both are refused and nothing is stored.
TEST_F(Operations, ModelsAndEffortsThatNoListCouldHoldAreRefused) {
  Thread t = create();
  const std::string model_refusal = "A model name can't begin with \"-\" or contain control characters";
  const std::string effort_refusal = "An effort level can't begin with \"-\" or contain control characters";
  // The length is given for "a\0b" because a C string would end at the null and leave the valid
  // name "a". U+0085 takes two bytes in UTF-8, so a check of ASCII control codes alone would let
  // it through.
  const std::string refused[] = {"--auto", "-m", "gpt\n5", std::string("a\0b", 3), "tab\there", "del\x7f",
                                 "next\u0085line"};
  // Each value goes through both ways in, changing an existing thread and creating a new one, as
  // model and as effort.
  for (const std::string& bad : refused) {
    EXPECT_EQ(server().set_thread_model(t.id, AgentKind::OpenCode, bad).error(), model_refusal) << bad;
    EXPECT_EQ(server().set_thread_effort(t.id, bad).error(), effort_refusal) << bad;
    NewThread spec = chat(AgentKind::OpenCode);
    spec.model = bad;
    EXPECT_EQ(server().create_thread(spec).error(), model_refusal) << bad;
    // The model is cleared so that the effort alone causes the second refusal.
    spec.model = std::nullopt;
    spec.effort = bad;
    EXPECT_EQ(server().create_thread(spec).error(), effort_refusal) << bad;
  }
  Thread now = *server().thread(t.id);
  EXPECT_EQ(now.agent, AgentKind::Claude);
  EXPECT_EQ(now.model, std::nullopt);
  EXPECT_EQ(now.effort, std::nullopt);
  // Only the thread from the start of the test exists, so no refused creation was stored.
  EXPECT_EQ(server().list_threads().size(), 1u);
  // Names as agents list them pass: a provider prefix, dots, dashes inside, brackets.
  for (std::string good : {"anthropic/claude-sonnet-4-5", "gpt-5.2-codex", "opus[1m]", "x-high", "ünï"}) {
    EXPECT_TRUE(server().set_thread_model(t.id, AgentKind::OpenCode, good)) << good;
    EXPECT_TRUE(server().set_thread_effort(t.id, good)) << good;
  }
}

// Repeats two settings with the same value, which must add no line, and sets a favorite, which is
// never logged. The nine calls therefore leave six lines.
TEST_F(Operations, SettingsLogOnlyRealChanges) {
  Thread t = create();
  ASSERT_TRUE(server().set_thread_effort(t.id, "high"));
  ASSERT_TRUE(server().set_thread_effort(t.id, "high"));
  ASSERT_TRUE(server().set_thread_effort(t.id, std::nullopt));
  ASSERT_TRUE(server().set_thread_plan_mode(t.id, true));
  ASSERT_TRUE(server().set_thread_access_mode(t.id, AccessMode::FullAccess));
  ASSERT_TRUE(server().set_thread_access_mode(t.id, AccessMode::FullAccess));
  ASSERT_TRUE(server().set_thread_compact_window(t.id, 50000));
  ASSERT_TRUE(server().set_thread_compact_window(t.id, std::nullopt));
  ASSERT_TRUE(server().set_thread_favorite(t.id, true));
  std::vector<std::string> lines = chat_lines(t.id);
  // Creation writes the first line, which is not part of this comparison.
  lines.erase(lines.begin());  // "created: ..."
  EXPECT_EQ(lines, (std::vector<std::string>{"effort high", "effort default", "plan mode true", "FullAccess access",
                                             "compact window Some(50000)", "compact window None"}));
  Thread now = *server().thread(t.id);
  EXPECT_TRUE(now.favorite && now.plan_mode);
  EXPECT_EQ(now.compact_window, std::nullopt);
  // The unknown id must give the lookup's error in each operation, which shows that the store's
  // silent update of a missing thread is not taken for success.
  for (auto status : {server().set_thread_effort("nope", "x"), server().set_thread_plan_mode("nope", true),
                      server().set_thread_favorite("nope", true), server().set_thread_compact_window("nope", 1)})
    EXPECT_EQ(status.error(), "Chat not found");
}

TEST_F(Operations, ARunningBuiltInAgentTurnLearnsEachNewWindowInForce) {
  Thread t = create(chat(AgentKind::Api));
  uint64_t kinds_window = 0;
  ASSERT_TRUE(EngineAccess::store(server()).update_settings([&](settings::Settings& s) {
    // Both variables get 96000, so the expected line below follows the value set here for the
    // agent kind.
    s.tokens.api_compact_window = kinds_window = 96000;
  }));
  // The echo agent stands in for the built-in agent's process and keeps each line it is sent.
  orchestration::testing::FakeAgent bridge(orchestration::testing::script::kEcho);
  ASSERT_TRUE(bridge.enter(EngineAccess::runner(server()), t.id, AgentKind::Api));
  ASSERT_TRUE(bridge.saw("ready"));
  ASSERT_TRUE(server().set_thread_compact_window(t.id, 50000));
  ASSERT_TRUE(server().set_thread_compact_window(t.id, 50000));  // unchanged: nothing to tell
  ASSERT_TRUE(server().set_thread_compact_window(t.id, std::nullopt));
  // Sent last on the same input, the mark shows that all earlier lines have arrived. Without it,
  // the check that the repeated window sent nothing could pass merely because it looked too soon.
  ASSERT_TRUE(orchestration::turn::process::write_line(*bridge.handles.input, "mark"));
  ASSERT_TRUE(bridge.saw("mark"));
  // Three calls give two window lines: 50000 for the thread's own value, nothing for the repeat,
  // then 96000 from the agent kind once the thread's value is cleared.
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{"ready", R"({"type":"compactWindow","window":50000})",
                                                      fmt::format(R"({{"type":"compactWindow","window":{}}})", kinds_window),
                                                      "mark"}));
  EngineAccess::runner(server()).cancel(t.id);
  EXPECT_TRUE(bridge.ended());
}

TEST_F(Operations, ArchivingTwiceLogsTwiceAndStopsTheTurn) {
  Thread t = create();
  orchestration::testing::FakeAgent agent(orchestration::testing::script::kEcho);
  // The agent is entered as a running turn, so archiving has something to stop.
  ASSERT_TRUE(agent.enter(EngineAccess::runner(server()), t.id));
  ASSERT_TRUE(server().set_thread_archived(t.id, true));
  // The flag tells that the stop was asked for, as opposed to an agent that ended by itself.
  EXPECT_TRUE(agent.handles.stop_requested->load());
  EXPECT_TRUE(agent.ended());
  EXPECT_TRUE(orchestration::testing::group_gone(agent.pid));
  EXPECT_FALSE(EngineAccess::runner(server()).is_running(t.id));
  uint64_t first = *server().thread(t.id)->archived_at;
  // Times are kept in milliseconds, so the pause makes sure the second archiving gets a later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(server().set_thread_archived(t.id, true));
  EXPECT_GT(*server().thread(t.id)->archived_at, first);
  ASSERT_TRUE(server().set_thread_archived(t.id, false));
  EXPECT_EQ(server().thread(t.id)->archived_at, std::nullopt);
  std::vector<std::string> lines = chat_lines(t.id);
  // Skips the creation line. Unlike the other settings, archiving writes its line even when the
  // thread already is archived.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"archived", "archived", "unarchived"}));
  EXPECT_EQ(server().list_threads().size(), 1u);  // archived threads stay in the list
}

TEST_F(Operations, OnlyTasksOfAProjectArePinned) {
  Thread plain = create();
  EXPECT_EQ(server().set_thread_pinned(plain.id, true).error(), "Only tasks in a project can be pinned");
  EXPECT_EQ(server().set_thread_pinned("nope", true).error(), "Chat not found");
  // Unpinning looks nothing up, so an unknown id is no error here, unlike the pinning just above.
  EXPECT_TRUE(server().set_thread_pinned("nope", false));
  workspace::testing::Repo repo;
  NewThread spec = chat();
  spec.project_id = project(repo.root());
  Thread task = create(spec);
  ASSERT_TRUE(server().set_thread_pinned(task.id, true));
  EXPECT_TRUE(server().thread(task.id)->pinned);
}

TEST_F(Operations, DeleteRemovesTheChatsScratchFolderAndItsSubagentsThreads) {
  Thread parent = create();
  // The scratch folder carries the chat's id as its name; a nested file checks that the whole tree
  // is removed.
  stdfs::path scratch = EngineAccess::chats_dir(server()) / parent.id;
  stdfs::create_directories(scratch / "deep");
  write_file(scratch / "deep" / "notes.txt", "x");
  // A folder beside it that belongs to no chat must survive each deletion in this test.
  stdfs::path sibling = EngineAccess::chats_dir(server()) / "kept";
  stdfs::create_directories(sibling);

  Thread child = create();
  // The parent links are written straight into the store, forming a chain of parent, child and
  // grandchild.
  ASSERT_TRUE(EngineAccess::store(server()).update_thread(child.id, [&](Thread& t) { t.parent = ThreadParent{parent.id, "tool"}; }));
  Thread grandchild = create();
  ASSERT_TRUE(
      EngineAccess::store(server()).update_thread(grandchild.id, [&](Thread& t) { t.parent = ThreadParent{child.id, "tool"}; }));

  server().delete_thread(parent.id);
  EXPECT_FALSE(stdfs::exists(scratch));
  EXPECT_TRUE(stdfs::exists(sibling));
  EXPECT_FALSE(server().thread(parent.id));
  EXPECT_FALSE(server().thread(child.id));
  EXPECT_TRUE(server().thread(grandchild.id));  // one level only

  // Ids that are not a chat's never name a folder to remove.
  server().delete_thread("..");
  server().delete_thread(sibling.native());
  EXPECT_TRUE(stdfs::exists(sibling));
  EXPECT_TRUE(stdfs::exists(EngineAccess::chats_dir(server())));
}

TEST_F(Operations, DeletingATaskRemovesItsCheckpointsButNeverTheProjectFolder) {
  workspace::testing::Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all();
  NewThread spec = chat();
  spec.project_id = project(repo.root());
  Thread task = create(spec);
  Thread other = create(spec);
  // The refs need an existing object to point to, and the tree of the current index is enough. The
  // command's output ends with a newline, which is dropped before the id is used in the next
  // command.
  std::string tree = repo.run("git write-tree");
  tree.pop_back();
  // Gives the task one ref of each kind, checkpoint and turn end, and the other task a single
  // checkpoint that must outlast the first deletion.
  repo.run(fmt::format("git update-ref refs/quorbelin/checkpoints/{0}/m1 {1} && "
                       "git update-ref refs/quorbelin/turn-ends/{0}/r1 {1} && "
                       "git update-ref refs/quorbelin/checkpoints/{2}/m9 {1}",
                       task.id, tree, other.id));
  EXPECT_EQ(server().checkpoint_root(task.id), repo.root());

  server().delete_thread(task.id);
  // Only the other task's ref is left, so the removal goes by thread id and covers both kinds of
  // ref.
  EXPECT_EQ(repo.run("git for-each-ref --format='%(refname)' refs/quorbelin"),
            fmt::format("refs/quorbelin/checkpoints/{}/m9\n", other.id));
  EXPECT_TRUE(stdfs::exists(repo / "a.txt"));
  // The root is found through the stored thread, so a deleted one has none.
  EXPECT_EQ(server().checkpoint_root(task.id), std::nullopt);

  // Clearing removes the checkpoints as well, although the thread itself stays.
  ASSERT_TRUE(server().clear_thread(other.id));
  EXPECT_EQ(repo.run("git for-each-ref refs/quorbelin"), "");
}

TEST_F(Operations, ClearAndApiSessions) {
  stdfs::path sessions = system::dirs::dirs().data / "api-sessions";
  // A session leaves both a file s1.json and a folder s1, and clearing has to remove the two.
  stdfs::create_directories(sessions / "s1");
  write_file(sessions / "s1.json", "{}");
  write_file(sessions / "s1" / "part", "x");
  // Lies one level above the sessions folder, exactly where the id "../escape" would lead once
  // ".json" is added.
  write_file(system::dirs::dirs().data / "escape.json", "{}");

  Thread api = create(chat(AgentKind::Api));
  add_message(api.id, message("m1"));
  // Gives the thread a session and a goal, so the checks below can show that clearing resets more
  // than the messages.
  ASSERT_TRUE(EngineAccess::store(server()).update_thread(api.id, [](Thread& t) {
    t.session_id = "s1";
    t.goal = threads::types::Goal{"g"};
  }));
  ASSERT_TRUE(server().clear_thread(api.id));
  Thread cleared = *server().thread(api.id);
  EXPECT_TRUE(cleared.messages.empty());
  EXPECT_EQ(cleared.session_id, std::nullopt);
  EXPECT_EQ(cleared.goal, std::nullopt);
  EXPECT_FALSE(stdfs::exists(sessions / "s1.json"));
  EXPECT_FALSE(stdfs::exists(sessions / "s1"));
  EXPECT_EQ(chat_lines(api.id).back(), "cleared: its messages and agent session were deleted");
  // There is nothing to stop or remove for an unknown id, and the store's clear doesn't treat it
  // as an error.
  EXPECT_TRUE(server().clear_thread("nope"));

  // A session id that is not a plain name, or a thread of another agent, removes nothing.
  write_file(sessions / "s2.json", "{}");
  Thread escaping = create(chat(AgentKind::Api));
  ASSERT_TRUE(EngineAccess::store(server()).update_thread(escaping.id, [](Thread& t) { t.session_id = "../escape"; }));
  Thread claude = create();
  // The id s2 matches an existing session file, so only the thread's agent kind keeps that file
  // from being removed.
  ASSERT_TRUE(EngineAccess::store(server()).update_thread(claude.id, [](Thread& t) { t.session_id = "s2"; }));
  server().remove_api_session(escaping.id);
  server().remove_api_session(claude.id);
  EXPECT_TRUE(stdfs::exists(system::dirs::dirs().data / "escape.json"));
  EXPECT_TRUE(stdfs::exists(sessions / "s2.json"));
}

TEST_F(Operations, ListSortsByPositionAndKeepsTheLastMessages) {
  Thread older = create();
  Thread newer = create();
  for (int i = 0; i < 10; ++i) {
    Message m = message("m" + std::to_string(i));
    m.text = "reply " + std::to_string(i);
    // The large tool output makes it visible whether the list carries it or leaves it out.
    m.tools.push_back(ToolCall{.id = "c" + std::to_string(i), .name = "Read", .output = std::string(2048, 'o')});
    add_message(older.id, m);
  }
  Message queued = message("q");
  // The queued message stands before the last one, so a summary that kept only the final message
  // would lose it.
  queued.queued = true;
  add_message(newer.id, queued);
  add_message(newer.id, message("last"));
  // The lowest position used here puts the older thread first; by creation time the newer one
  // would lead.
  ASSERT_TRUE(EngineAccess::store(server()).update_thread(older.id, [](Thread& t) { t.position = -(INT64_MAX); }));

  auto list = server().list_threads();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, older.id);
  // Of ten settled messages the summary keeps the last, m9.
  ASSERT_EQ(list[0].messages.size(), 1u);
  EXPECT_EQ(list[0].messages[0]->id, "m9");
  // The list's copy of the settled last reply is cut; the opened thread holds it whole.
  EXPECT_EQ(list[0].messages[0]->text, "");
  EXPECT_TRUE(list[0].messages[0]->tools.empty());
  // A queued message is kept beside the last one, so this thread's list entry holds both.
  ASSERT_EQ(list[1].messages.size(), 2u);
  EXPECT_TRUE(list[1].messages[0]->queued);
  auto opened = server().thread(older.id);
  ASSERT_TRUE(opened);
  // Opening the thread reads the stored messages, which the shortened list copies have not
  // changed.
  ASSERT_EQ(opened->messages.size(), 10u);
  EXPECT_EQ(opened->messages[9]->text, "reply 9");
  ASSERT_EQ(opened->messages[9]->tools.size(), 1u);
  EXPECT_EQ(opened->messages[9]->tools[0].output, std::string(2048, 'o'));

  EXPECT_EQ(server().last_thread_id(), std::nullopt);
  // Any text is accepted, as the id is stored without looking for a thread.
  ASSERT_TRUE(server().set_last_thread_id("anything"));
  EXPECT_EQ(server().last_thread_id(), "anything");
  // The folder is checked first, so an unknown one is refused before the order changes.
  EXPECT_EQ(server().reorder_threads({older.id}, "no-folder").error(), "unknown folder no-folder");
}

// ---- titles through the engine ---------------------------------------------------------------------

class Titles : public Operations {
 protected:
  // The base set-up runs first. The path given for Claude names a script that claude_answers
  // writes later; until then there is no program there to run.
  void SetUp() override {
    Operations::SetUp();
    provider::set_agent_paths({{AgentKind::Claude, (engine_.dir / "claude").native()}});
  }
  // A fake Claude Code that waits for the file "go" (when asked to) and then answers `title`.
  void claude_answers(std::string_view title, bool wait = false) {
    // With the title "Generated" the script prints {"structured_output":{"title":"Generated"}}.
    // The doubled braces are fmt's way of writing single ones, and the title must contain no
    // quotes, as it stands inside a quoted shell word.
    write_script(engine_.dir / "claude",
                 fmt::format("{}echo '{{\"structured_output\":{{\"title\":\"{}\"}}}}'\n",
                             wait ? fmt::format("while [ ! -e '{}' ]; do sleep 0.01; done\n", (engine_.dir / "go").native())
                                  : "",
                             title));
  }
  std::vector<Json> wait_for_events(size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so events that came earlier count. After the time
    // limit the call returns what there is and the test's own size check fails.
    changed_.wait_for(lock, system::testing::kStuck, [&] { return events_.size() >= count; });
    // events() takes the same mutex, which can't be locked twice by one thread, so it has to be
    // released first.
    lock.unlock();
    return events();
  }
};

TEST_F(Titles, AFirstMessageTitlesTheThreadAndTellsTheInterface) {
  claude_answers("Login redirect loop");
  Thread t = create();
  // The call returns before the title exists, so the test has to wait for the event.
  server().name_thread(t.id, "the login page loops", t.title, AgentKind::Claude, std::nullopt);
  auto seen = wait_for_events(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Json{{"type", "titleUpdated"}, {"title", "Login redirect loop"}}));
  // The title is stored before the event goes out, so it can be read as soon as the event has been
  // seen.
  EXPECT_EQ(server().thread(t.id)->title, "Login redirect loop");
}

TEST_F(Titles, ARenameBeatsTheTitle) {
  // Makes the program wait for the file "go", so the rename is certain to come before its answer.
  claude_answers("Generated", true);
  Thread t = create();
  // The steps expect "New chat", the title at this time. The work runs on a thread the test can
  // join, which name_thread's detached one would not allow.
  std::thread run([&, steps = Server::title_steps(engine_.server, t.id, t.title)] {
    threads::title::run({"fix the build", AgentKind::Claude, std::nullopt, true}, steps);
  });
  ASSERT_TRUE(server().rename_thread(t.id, "Mine"));
  write_file(engine_.dir / "go", "");
  // Once joined, the title work is over, so the missing event below is final and not just late.
  run.join();
  EXPECT_EQ(server().thread(t.id)->title, "Mine");
  EXPECT_TRUE(events().empty());
}

TEST_F(Titles, NothingIsStoredOrSentForAnEmptyTitleOrAGoneEngine) {
  Thread t = create();
  auto steps = Server::title_steps(engine_.server, t.id, t.title);
  // An empty text gives nothing to make a title from, so neither step may have an effect.
  threads::title::run({"", AgentKind::Claude, std::nullopt, true}, steps);
  EXPECT_EQ(server().thread(t.id)->title, "New chat");
  // The empty weak reference acts like an engine that has closed: locking it fails and the title
  // is dropped.
  threads::title::run({"plain words", AgentKind::Claude, std::nullopt, false},
                      Server::title_steps(std::weak_ptr<Server>(), t.id, t.title));
  EXPECT_EQ(server().thread(t.id)->title, "New chat");
  EXPECT_TRUE(events().empty());
  // Titles off: the plain title, without asking the program.
  threads::title::run({"plain words", AgentKind::Claude, std::nullopt, false}, steps);
  EXPECT_EQ(server().thread(t.id)->title, "plain words");
  // This one event belongs to the last run; the two before it sent none.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(Operations, PastedFilesGoToTheEnginesPastedFolder) {
  auto text = server().save_pasted_text("hello");
  ASSERT_TRUE(text) << text.error();
  // The parent folder must be the pasted folder itself, not one below it.
  EXPECT_EQ(stdfs::path(text->path).parent_path(), EngineAccess::pasted_dir(server()));
  // The 8 base64 characters decode to the 6 bytes "GIF89a", which the file must hold, while the
  // given name is kept for display.
  auto image = server().save_pasted_image("image/gif", "R0lGODlh", "anim.gif");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->name, "anim.gif");
  EXPECT_EQ(read_file(image->path), "GIF89a");
}

}  // namespace
}  // namespace quorbelin
