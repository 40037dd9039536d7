// Built-in agent turns through the engine: the runner starts the built application as the bridge,
// the bridge asks the fake model service for the reply, and its event lines come back through the
// output reader into the stored reply and the thread's session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "api/bridge_support.h"
#include "base/uuid.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "fake/model_service.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "provider/api/config.h"
#include "provider/locate.h"
#include "settings/settings.h"
#include "system/test_support.h"
#include "system/time.h"
#include "workspace/test_repo.h"

namespace quorbelin::api_testing {
namespace {

using namespace std::chrono_literals;
using namespace orchestration::output::events;
using fake_model::Api;
using fake_model::Reply;
using provider::types::AgentKind;
using threads::messages::Message;
using threads::messages::MessageStatus;
using threads::messages::Role;
namespace fs = std::filesystem;
namespace api_config = provider::api::config;

// Bridge processes this test process started that still run (ended ones not yet reaped count as
// gone).
int bridges_running() {
  int count = 0;
  // A process that ends while its files are read fails the read (ESRCH), which a stream iterator
  // throws; read_file gives what it read, and a process gone is not counted.
  using system::testing::read_file;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string args = read_file(entry.path() / "cmdline");
    if (args.find("--api-bridge") == std::string::npos) continue;
    std::string text = read_file(entry.path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &parent) == 2 && parent == ::getpid() &&
        state != 'Z')
      ++count;
  }
  return count;
}

struct Seen {
  std::mutex mutex;
  std::vector<AgentEventEnvelope> all;
};

class ApiEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // No desktop secret store: the key goes to the private key file.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    workspace::testing::isolate_git();
    engine = std::make_unique<quorbelin::testing::TestEngine>([seen = seen](const AgentEventEnvelope& e) {
      std::lock_guard lock(seen->mutex);
      seen->all.push_back(e);
    });
    ASSERT_TRUE(engine->server);
    provider::locate::set_own_executable(QUORBELIN_EXECUTABLE);
    auto project = engine->server->add_project(repo.root().string());
    ASSERT_TRUE(project) << project.error();
    project_id = project->id;
  }

  // A provider named "Local" at `base_url` with the model "m1", and a thread of the built-in agent
  // on it.
  void make_thread(const std::string& base_url) {
    api_config::ApiProvider local;
    local.name = "Local";
    local.base_url = base_url;
    local.models = {{.id = "m1"}};
    auto saved = api_config::save(local, api_config::SetKey{"sk-test"});
    ASSERT_TRUE(saved) << saved.error();
    auto thread = engine->server->create_thread(
        {.project_id = project_id, .agent = AgentKind::Api, .model = saved->id + "/m1"});
    ASSERT_TRUE(thread) << thread.error();
    thread_id = thread->id;
  }

  // Sends `text` as the person does and waits for the turn to end; the reply as stored.
  Message send(const std::string& text) {
    auto& store = quorbelin::testing::EngineAccess::store(*engine->server);
    auto& runner = quorbelin::testing::EngineAccess::runner(*engine->server);
    Message asked;
    asked.id = uuid::v4();
    asked.role = Role::User;
    asked.text = text;
    asked.created_at = system::time::now_ms();
    asked.finished_at = asked.created_at;
    EXPECT_TRUE(
        store.update_thread(thread_id, [&](threads::types::Thread& t) { t.messages.emplace_back(asked); }));
    size_t ended = of<TurnCompleted>().size();
    auto started =
        runner.start_turn(engine->server->engine_context(), {.thread_id = thread_id, .text = text});
    EXPECT_TRUE(started) << started.error();
    // A turn against a service that cannot be reached waits out its retries (about a minute).
    EXPECT_TRUE(quorbelin::testing::eventually(
        [&] {
          if (of<TurnCompleted>().size() == ended) return false;
          return !runner.turns.lock()->contains(thread_id);
        },
        150s))
        << "the turn did not end";
    auto t = store.thread(thread_id);
    EXPECT_TRUE(t);
    return t ? *t->messages.back() : Message{};
  }

  template <class T>
  std::vector<T> of() {
    std::lock_guard lock(seen->mutex);
    std::vector<T> out;
    for (const auto& e : seen->all)
      if (e.thread_id == thread_id)
        if (auto* t = std::get_if<T>(&e.event)) out.push_back(*t);
    return out;
  }

  // The kinds of the thread's events in order, for messages.
  std::string kinds() {
    std::lock_guard lock(seen->mutex);
    std::string out;
    for (const auto& e : seen->all)
      if (e.thread_id == thread_id) out += std::string(type_name(e.event)) + " ";
    return out;
  }

  workspace::testing::Repo repo;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<quorbelin::testing::TestEngine> engine;
  std::string project_id;
  std::string thread_id;
};

TEST_F(ApiEngine, AMessageIsAnsweredAndTheNextOneResumesItsSession) {
  fake_model::Service service;
  service.push(Api::Chat, Reply::say({"Hel", "lo"}));
  service.push(Api::Chat, Reply::say({"Again"}));
  make_thread(service.url() + "/v1");

  Message first = send("first question");
  EXPECT_EQ(first.role, Role::Assistant);
  EXPECT_EQ(first.status, MessageStatus::Complete) << first.error.value_or("") << "; " << kinds();
  EXPECT_EQ(first.text, "Hello");
  EXPECT_EQ(of<TextDelta>().size(), 2u) << kinds();
  auto usage = of<UsageUpdated>();
  ASSERT_EQ(usage.size(), 1u) << kinds();
  EXPECT_EQ(usage[0].usage.input, 12u);
  EXPECT_EQ(usage[0].usage.output, 7u);
  auto& store = quorbelin::testing::EngineAccess::store(*engine->server);
  auto session = store.thread(thread_id)->session_id;
  ASSERT_TRUE(session && uuid::is_v4(*session)) << session.value_or("(none)");
  EXPECT_TRUE(fs::exists(engine->dir / "data" / "api-sessions" / (*session + ".json")));
  EXPECT_EQ(bridges_running(), 0) << "the bridge ended with its turn";
  // The agent's own "/compact" reaches the composer's command list.
  const std::vector<provider::types::ProviderSlashCommand> compact{
      {"compact", "Summarize the conversation to free up context"}};
  auto offered = of<SlashCommandsUpdated>();
  ASSERT_FALSE(offered.empty()) << kinds();
  EXPECT_EQ(offered.back().commands, compact);
  EXPECT_EQ(store.thread(thread_id)->slash_commands, compact);

  Message second = send("second question");
  EXPECT_EQ(second.text, "Again") << second.error.value_or("");
  EXPECT_EQ(store.thread(thread_id)->session_id, session) << "the same session goes on";
  auto requests = chats(service);
  ASSERT_EQ(requests.size(), 2u);
  const Json& sent = requests[1].body["messages"];
  ASSERT_EQ(sent.size(), 4u) << sent.dump();
  EXPECT_NE(sent[1]["content"].dump().find("first question"), std::string::npos) << sent.dump();
  EXPECT_EQ(sent[2], (Json{{"role", "assistant"}, {"content", "Hello"}}));
  EXPECT_EQ(bridges_running(), 0);
}

// Kept off for now: the line is written into the running turn, but the bridge ends the turn after
// the streamed answer with one model request, without a second iteration that takes it.
TEST_F(ApiEngine, AMessageSentWhileTheReplyStreamsGoesIntoTheSameTurn) {
  fake_model::Service service;
  service.rule({.has_tools = true, .contains = "Also mention the tests"}, Reply::say({"Tests ", "too."}));
  Reply slow = Reply::words(60);
  slow.event_delay = 200ms;
  service.rule({.has_tools = true}, slow, true);
  make_thread(service.url() + "/v1");
  auto& store = quorbelin::testing::EngineAccess::store(*engine->server);
  ASSERT_TRUE(store.update_settings([](settings::Settings& s) { s.tokens.generate_titles = false; }));

  auto first = engine->server->send_message(thread_id, "Explain the code", {}, false);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(quorbelin::testing::eventually([&] { return of<TextDelta>().size() >= 2; }, 60s)) << kinds();
  auto more = engine->server->send_message(thread_id, "Also mention the tests", {}, false);
  ASSERT_TRUE(more) << more.error();
  // The steered message closes the first part of the reply (a turn completion of its own) and the
  // answer to it follows as the next part, in the same bridge process.
  ASSERT_TRUE(quorbelin::testing::eventually(
      [&] { return chats(service).size() == 2 && bridges_running() == 0 && of<TurnCompleted>().size() >= 2; }, 60s))
      << kinds();

  auto t = store.thread(thread_id);
  ASSERT_TRUE(t);
  auto sent = threads::messages::find_message(t->messages, more->id);
  ASSERT_TRUE(sent);
  EXPECT_TRUE((*sent)->steer) << "written into the running reply";
  const Message& reply = *t->messages.back();
  EXPECT_EQ(reply.role, Role::Assistant);
  EXPECT_EQ(reply.status, MessageStatus::Complete) << reply.error.value_or("");
  EXPECT_TRUE(reply.text.ends_with("Tests too.")) << reply.text;
  auto requests = chats(service);
  ASSERT_EQ(requests.size(), 2u) << "one turn, two iterations";
  EXPECT_NE(requests[1].body["messages"].dump().find("Also mention the tests"), std::string::npos);
  EXPECT_TRUE(quorbelin::testing::eventually([&] { return bridges_running() == 0; }, 30s));
}

TEST_F(ApiEngine, ABusyServiceIsRetriedBeforeTheAnswer) {
  fake_model::Service service;
  service.push(Api::Chat, Reply::error(503, "Overloaded", 0));
  service.push(Api::Chat, Reply::say({"Made it"}));
  make_thread(service.url() + "/v1");
  Message reply = send("hello");
  EXPECT_EQ(reply.status, MessageStatus::Complete) << reply.error.value_or("") << "; " << kinds();
  EXPECT_EQ(reply.text, "Made it");
  auto retries = of<Retrying>();
  ASSERT_EQ(retries.size(), 1u) << kinds();
  EXPECT_EQ(retries[0].attempt, 1u);
  EXPECT_EQ(retries[0].max_attempts, 5u);
  std::string order = kinds();
  EXPECT_LT(order.find("retrying"), order.find("textDelta")) << order;
  EXPECT_EQ(chats(service).size(), 2u);
}

TEST_F(ApiEngine, AServiceThatCannotBeReachedEndsTheTurnWithTheProvidersSentence) {
  std::string base;
  {
    fake_model::Service gone;
    base = gone.url() + "/v1";
  }
  make_thread(base);
  Message reply = send("hello");
  EXPECT_EQ(reply.status, MessageStatus::Error) << kinds();
  ASSERT_TRUE(reply.error);
  EXPECT_TRUE(reply.error->starts_with("Could not reach Local: ")) << *reply.error;
  EXPECT_EQ(of<Retrying>().size(), 5u) << kinds();
  EXPECT_EQ(bridges_running(), 0);
}

}  // namespace
}  // namespace quorbelin::api_testing
