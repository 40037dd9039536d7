// For tests: an engine context without an engine. A real store in a temporary folder, a real
// runner, usage figures and secret waiters, the events handed to the interface kept in order, and
// an `EngineCalls` that records each call back into the engine and answers it plainly.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <string>
#include <vector>

#include "orchestration/engine_context.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "secrets/waiters.h"
#include "system/test_support.h"
#include "system/time.h"
#include "threads/ops.h"
#include "usage/fetch/cache.h"

namespace quorbelin::orchestration::testing {

using output::events::AgentEventEnvelope;

// Every agent event an engine published, kept for the test to read. Made with `make_shared` and
// handed to the engine through `recorder`, so events arriving after the test's end stay harmless.
struct SeenEvents {
  std::mutex mutex;
  std::vector<AgentEventEnvelope> all;

  static output::events::Emitter recorder(const std::shared_ptr<SeenEvents>& seen) {
    return [seen](const AgentEventEnvelope& e) {
      std::lock_guard lock(seen->mutex);
      seen->all.push_back(e);
    };
  }
  // The events of one thread, in the order published.
  std::vector<AgentEventEnvelope> of_thread(std::string_view thread) {
    std::lock_guard lock(mutex);
    std::vector<AgentEventEnvelope> out;
    for (const auto& e : all)
      if (e.thread_id == thread) out.push_back(e);
    return out;
  }
  // The thread's events of one kind.
  template <class T>
  std::vector<T> of(std::string_view thread) {
    std::vector<T> out;
    for (const auto& e : of_thread(thread))
      if (auto* t = std::get_if<T>(&e.event)) out.push_back(*t);
    return out;
  }
};

// Records "name thread" for each call; the chat folders lie in `chats`, and sending a message is
// refused (a test that needs it sends through a real engine).
class RecordedCalls final : public EngineCalls {
 public:
  explicit RecordedCalls(std::filesystem::path chats) : chats_(std::move(chats)) {}

  std::pair<std::string, std::optional<std::string>> summon_agents(std::string_view thread_id, std::string_view text,
                                                                   bool) override {
    note("summon_agents", thread_id);
    return {std::string(text), std::nullopt};
  }
  void told_role(std::string_view thread_id, const std::optional<std::string>&) override { note("told_role", thread_id); }
  std::vector<agents::Agent> project_agents(std::optional<std::string> project_id) override {
    note("project_agents", project_id.value_or("none"));
    return {};
  }
  void send_queued_later(std::string thread_id) override { note("send_queued_later", thread_id); }
  Result<threads::messages::Message> send_message(std::string_view thread_id, std::string, std::vector<threads::messages::Attachment>,
                                                  bool) override {
    note("send_message", thread_id);
    return fail(std::string("no engine to send through"));
  }
  void check_after_turn(std::string_view thread_id, std::string_view) override { note("check_after_turn", thread_id); }
  std::optional<std::filesystem::path> chat_folder(std::string_view thread_id) const override {
    note("chat_folder", thread_id);
    if (no_folders) return std::nullopt;
    return threads::ops::scratch_folder(chats_, thread_id);
  }

  // The calls so far, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whether a call of that name for that thread was made.
  bool called(std::string_view name, std::string_view thread_id) const {
    auto all = calls();
    return std::find(all.begin(), all.end(), std::string(name) + " " + std::string(thread_id)) != all.end();
  }

  bool no_folders = false;  // chat_folder answers none, as for an id that is no chat's

 private:
  void note(std::string_view name, std::string_view thread_id) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(name) + " " + std::string(thread_id));
  }

  std::filesystem::path chats_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

struct FakeEngine {
  system::testing::TempDir dir;
  std::unique_ptr<persistence::Store> store;
  Runner runner;
  usage::UsageCache usage;
  secrets::Waiters secrets;
  std::shared_ptr<SeenEvents> seen = std::make_shared<SeenEvents>();  // what the context handed to the interface
  RecordedCalls calls{dir / "chats"};

  // Opens the store; none when it cannot.
  static std::shared_ptr<FakeEngine> open() {
    auto engine = std::make_shared<FakeEngine>();
    auto opened = persistence::Store::open(engine->dir / "data");
    if (!opened) return nullptr;
    engine->store = std::move(*opened);
    return engine;
  }

  // The context over this fake, holding it alive as a turn holds its engine.
  static std::shared_ptr<EngineContext> context_of(const std::shared_ptr<FakeEngine>& engine) {
    auto emitter = SeenEvents::recorder(engine->seen);
    struct Held {
      std::shared_ptr<FakeEngine> engine;
      EngineContext context;
    };
    auto held = std::make_shared<Held>(Held{engine, EngineContext{.store = *engine->store,
                                                                  .runner = engine->runner,
                                                                  .usage = engine->usage,
                                                                  .secrets = engine->secrets,
                                                                  .emitter = emitter,
                                                                  .calls = engine->calls}});
    return std::shared_ptr<EngineContext>(held, &held->context);
  }

  // A new chat thread whose streaming reply `message_id` an agent is to fill; its id.
  Result<std::string> thread_with_reply(const EngineContext& context, std::string_view message_id) {
    auto thread = TRY(threads::ops::make_thread({}, "New chat", system::time::now_ms()));
    TRY(store->insert_threads({thread}));
    threads::messages::Message reply;
    reply.id = std::string(message_id);
    reply.role = threads::messages::Role::Assistant;
    reply.status = threads::messages::MessageStatus::Streaming;
    TRY(context.publish(thread.id, output::events::MessageStarted{std::move(reply)}));
    return thread.id;
  }
};

}  // namespace quorbelin::orchestration::testing
