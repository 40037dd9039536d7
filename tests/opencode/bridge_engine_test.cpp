// An OpenCode turn through the engine with a version-2 OpenCode: the runner starts the built
// application as the bridge, the bridge drives the fake `opencode` server, and its event lines come
// back through the output reader into the stored reply; a permission the server asks for becomes
// an approval card whose answer reaches the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "opencode/bridge_support.h"
#include "orchestration/output/ingest/test_reading.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "provider/locate.h"
#include "system/test_env.h"
#include "system/time.h"
#include "workspace/test_repo.h"

namespace quorbelin::opencode_testing {
namespace {

using namespace std::chrono_literals;
using namespace orchestration::output::events;
using provider::types::AgentKind;
using threads::messages::MessageStatus;
using threads::messages::Role;
using threads::types::AccessMode;

// The turn runs a program that starts a server of its own: more time than a plain reader needs.
bool eventually(const std::function<bool()>& done) {
  return orchestration::output::ingest::testing::eventually(done, 60s);
}

// The engine's callback appends while the test reads, so both sides take the mutex.
struct Seen {
  std::mutex mutex;
  std::vector<AgentEventEnvelope> all;
};

// Declared first in the test, so that git is isolated before the repository is made or the engine
// opens.
struct GitHome {
  GitHome() { workspace::testing::isolate_git(); }
};

TEST(OpenCodeBridgeEngine, AMessageIsAnsweredStoredAndItsPermissionCardAnswered) {
  GitHome git_home;
  // The base script supplies the session, set-up and prompt routes. The test adds the permission's
  // reply route and replaces the stream, since the base one would end the execution as soon as the
  // prompt came.
  Json script = base_script("ses_e");
  script["routes"].push_back(
      {{"method", "POST"}, {"path", "/api/session/ses_e/permission/per_1/reply"}, {"body", Json::object()}});
  // The arguments are input, cache read, cache write, output and reasoning. step_ended builds its
  // event for ses_1, so the session is changed below to the one this script makes.
  Json step = step_ended(100, 20, 5, 30, 7);
  step["id"] = "step_1";
  step["data"]["sessionID"] = "ses_e";
  // Two steps make the turn wait for the person: the prompt releases the text, the tool call, the
  // usage and the permission question, and only the reply to that question releases the end of the
  // execution.
  script["stream"] = {
      {"steps",
       Json::array({{{"on", "POST /api/session/ses_e/prompt"},
                     {"lines", Json::array({event("session.text.delta", {{"delta", "Hello from "}}, "ses_e"),
                                            event("session.text.delta", {{"delta", "the server."}}, "ses_e"),
                                            event("session.tool.input.started", {{"id", "t1"}, {"name", "bash"}}, "ses_e"),
                                            event("session.tool.called", {{"id", "t1"}, {"input", {{"command", "ls"}}}}, "ses_e"),
                                            event("session.tool.success",
                                                  {{"id", "t1"}, {"content", Json::array({{{"type", "text"}, {"text", "a.txt"}}})}},
                                                  "ses_e"),
                                            step,
                                            event("permission.asked",
                                                  {{"id", "per_1"}, {"action", "edit"}, {"resources", {"a.txt"}}}, "ses_e")})}},
                    {{"on", "POST /api/session/ses_e/permission/per_1/reply"},
                     {"lines", Json::array({event("session.execution.ended", {}, "ses_e")})}}})}};
  // The constructor writes the script to disk, so later changes to `script` would not reach the
  // fake.
  Fake fake(script);
  system::testing::SavedEnv saved{"FAKE_OPENCODE_SCRIPT", "FAKE_OPENCODE_LOG"};
  ::setenv("FAKE_OPENCODE_SCRIPT", fake.script_path().c_str(), 1);
  ::setenv("FAKE_OPENCODE_LOG", fake.log_path().c_str(), 1);
  // The engine starts threads that read the environment, so it opens after the fake's is set.
  auto seen = std::make_shared<Seen>();
  // The callback holds its own shared pointer, so the record lives as long as the engine may still
  // report events.
  quorbelin::testing::TestEngine engine{[seen](const AgentEventEnvelope& e) {
    std::lock_guard lock(seen->mutex);
    seen->all.push_back(e);
  }};
  ASSERT_TRUE(engine.server);
  auto& store = quorbelin::testing::EngineAccess::store(*engine.server);
  auto& runner = quorbelin::testing::EngineAccess::runner(*engine.server);
  // The running program is the test, not the application, so the executable to start as the bridge
  // has to be named.
  provider::locate::set_own_executable(QUORBELIN_EXECUTABLE);
  // OpenCode turns then start the fake program instead of an installed one.
  ASSERT_TRUE(store.update_settings([&](settings::Settings& s) { s.agent_paths[AgentKind::OpenCode] = FAKE_OPENCODE; }));

  workspace::testing::Repo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  auto project = engine.server->add_project(repo.root().string());
  ASSERT_TRUE(project) << project.error();
  auto thread = engine.server->create_thread(
      {.project_id = project->id, .agent = AgentKind::OpenCode, .access_mode = AccessMode::Supervised});
  ASSERT_TRUE(thread) << thread.error();
  std::string id = thread->id;

  // The person's message is stored as sending it does, then the turn starts.
  threads::messages::Message asked;
  // start_turn is given the text separately and does not store the question itself; the count of
  // two messages at the end depends on this step.
  asked.id = uuid::v4();
  asked.role = Role::User;
  asked.text = "List the files";
  asked.created_at = system::time::now_ms();
  asked.finished_at = asked.created_at;
  ASSERT_TRUE(store.update_thread(id, [&](threads::types::Thread& t) { t.messages.emplace_back(asked); }));
  auto started = runner.start_turn(engine.server->engine_context(), {.thread_id = id, .text = "List the files"});
  ASSERT_TRUE(started) << started.error();

  // Copies out this thread's events of one type. The empty type_identity argument lets the lambda
  // deduce T. It takes the mutex itself, so it must not be called with that mutex held, and the
  // copies can be read after it is released.
  auto events_of = [&]<class T>(std::type_identity<T>) {
    std::lock_guard lock(seen->mutex);
    std::vector<T> out;
    for (const auto& e : seen->all)
      if (e.thread_id == id)
        if (auto* t = std::get_if<T>(&e.event)) out.push_back(*t);
    return out;
  };
  // The card must exist before it can be answered, and the engine gives its id in this event.
  ASSERT_TRUE(eventually([&] { return !events_of(std::type_identity<ApprovalRequested>{}).empty(); }))
      << fake.log().size() << " requests; events: " << seen->all.size();
  auto card = events_of(std::type_identity<ApprovalRequested>{}).front();
  // The answer goes by the card's own id, as the engine reported it, not by the server's per_1.
  ASSERT_TRUE(engine.server->respond_approval(id, card.approval.id, true, {}, std::nullopt));

  // Both conditions are needed: the completion event can be seen while the runner still lists the
  // turn, and the checks below want it wholly finished.
  ASSERT_TRUE(eventually([&] {
    if (events_of(std::type_identity<TurnCompleted>{}).empty()) return false;
    auto locked_turns = runner.turns.lock();
    return !locked_turns->contains(id);
  })) << "the turn did not end";
  // Allowing the card reaches the server as "once", for this request alone. Had no reply been
  // sent, body() would give "absent" and the comparison would fail.
  EXPECT_EQ(fake.body("POST", "/api/session/ses_e/permission/per_1/reply"), (Json{{"decision", "once"}}));
  // Position 0 means that the prompt begins with the person's text; anything may follow it.
  EXPECT_EQ(fake.body("POST", "/api/session/ses_e/prompt")["text"].get<std::string>().find("List the files"), 0u);
  // The pid comes from the fake's own start entry. Without one it is 0, for which gone() returns
  // false, so a server that never started does not pass.
  EXPECT_TRUE(fake.gone(fake.start()["pid"].get<int>())) << "the server ended with the turn";

  auto t = store.thread(id);
  ASSERT_TRUE(t);
  // The id the fake gave its session is kept on the thread.
  EXPECT_EQ(t->session_id, "ses_e");
  // The question stored above and one reply: the text deltas, the tool and the card belong to the
  // same message.
  ASSERT_EQ(t->messages.size(), 2u);
  const auto& reply = *t->messages.back();
  EXPECT_EQ(reply.role, Role::Assistant);
  EXPECT_EQ(reply.status, MessageStatus::Complete);
  // The two deltas are joined as they came, "Hello from " and "the server.".
  EXPECT_EQ(reply.text, "Hello from the server.");
  ASSERT_EQ(reply.tools.size(), 1u);
  EXPECT_EQ(reply.tools[0].output, "a.txt");
  auto usage = events_of(std::type_identity<UsageUpdated>{});
  // The lambda runs only when the assertion fails, and then lists the types of the events that did
  // arrive.
  ASSERT_EQ(usage.size(), 1u) << [&] {
    std::string all;
    std::lock_guard lock(seen->mutex);
    for (const auto& e : seen->all) all += std::string(type_name(e.event)) + " ";
    return all;
  }();
  EXPECT_EQ(usage[0].usage.input, 100u);
  EXPECT_EQ(usage[0].usage.cache_read, 20u);
  // 30 output tokens and 7 of reasoning make 37.
  EXPECT_EQ(usage[0].usage.output, 37u) << "reasoning counts as output";
  ASSERT_EQ(reply.approvals.size(), 1u);
  // The stored card has to show the decision too, not just the server's log.
  EXPECT_EQ(reply.approvals[0].status, threads::messages::ApprovalStatus::Allowed);
}

}  // namespace
}  // namespace quorbelin::opencode_testing
