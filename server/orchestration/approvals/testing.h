// For tests: an engine on temporary folders whose events are recorded, a chat with a streaming
// reply, the person's permission rules, and fake agents (echoing sh scripts, so every line written
// to an agent comes back) entered into the engine's runner as the chat's running turn.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/test_engine.h"
#include "orchestration/runner.h"
#include "orchestration/turn/test_agents.h"
#include "persistence/store.h"
#include "system/test_support.h"

namespace quorbelin::orchestration::approvals::testing {

using namespace std::chrono_literals;
using output::events::AgentEventEnvelope;
using permissions::types::Effect;
using permissions::types::PermissionKind;
using permissions::types::PermissionRule;
using threads::messages::Approval;
using threads::messages::ApprovalStatus;

using quorbelin::testing::eventually;

struct Recorded {
  std::mutex mutex;
  std::vector<AgentEventEnvelope> all;
};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.server);
    runner().hook_slice = 50ms;
    runner().secret_slice = 50ms;
    thread = chat(threads::types::AccessMode::Supervised);
  }

  auto& server() { return *engine.server; }
  EngineContext& context() { return engine.context(); }
  Runner& runner() { return context().runner; }
  persistence::Store& store() { return context().store; }

  // A chat in `mode` with a streaming reply "r-" + its id.
  std::string chat(threads::types::AccessMode mode) {
    auto created = server().create_thread({.access_mode = mode});
    EXPECT_TRUE(created) << created.error();
    threads::messages::Message reply;
    reply.id = "r-" + created->id;
    reply.role = threads::messages::Role::Assistant;
    reply.status = threads::messages::MessageStatus::Streaming;
    EXPECT_TRUE(server().publish(created->id, output::events::MessageStarted{reply}));
    return created->id;
  }

  // An echoing agent entered as the chat's running turn, working in `root`.
  orchestration::testing::FakeAgent& run(const std::string& chat_id, AgentKind kind = AgentKind::Claude) {
    agents.push_back(std::make_unique<orchestration::testing::FakeAgent>(orchestration::testing::script::kEcho));
    auto& agent = *agents.back();
    EXPECT_TRUE(agent.enter(runner(), chat_id, kind));
    runner().turns.with([&](auto& turns) { turns.at(chat_id).root = root.path().string(); });
    EXPECT_TRUE(agent.saw("ready"));
    return agent;
  }

  // The person's own rules, in the everywhere scope, saved as the settings page saves them.
  void rules(std::vector<PermissionRule> own) {
    auto settings = server().settings();
    auto& list = settings.permissions.everywhere.rules;
    std::erase_if(list, [](const PermissionRule& r) { return !r.id.starts_with("default:"); });
    list.insert(list.begin(), own.begin(), own.end());
    ASSERT_TRUE(server().save_settings(settings));
  }

  // The stored card, wherever it is in the chat.
  std::optional<Approval> card(const std::string& chat_id, std::string_view id) {
    auto t = store().thread(chat_id);
    if (!t) return std::nullopt;
    for (const auto& m : t->messages)
      for (const auto& a : m->approvals)
        if (a.id == id) return a;
    return std::nullopt;
  }
  std::vector<Approval> cards(const std::string& chat_id) {
    std::vector<Approval> out;
    if (auto t = store().thread(chat_id))
      for (const auto& m : t->messages) out.insert(out.end(), m->approvals.begin(), m->approvals.end());
    return out;
  }

  template <class T>
  std::vector<T> events(const std::string& chat_id) {
    std::lock_guard lock(recorded->mutex);
    std::vector<T> out;
    for (const auto& e : recorded->all)
      if (e.thread_id == chat_id)
        if (auto* t = std::get_if<T>(&e.event)) out.push_back(*t);
    return out;
  }

  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  quorbelin::testing::TestEngine engine{[recorded = recorded](const AgentEventEnvelope& e) {
    std::lock_guard lock(recorded->mutex);
    recorded->all.push_back(e);
  }};
  system::testing::TempDir root;
  std::string thread;
  std::vector<std::unique_ptr<orchestration::testing::FakeAgent>> agents;
};

inline PermissionRule rule(std::string id, PermissionKind kind, std::string pattern, Effect effect) {
  return {std::move(id), kind, std::move(pattern), effect};
}

}  // namespace quorbelin::orchestration::approvals::testing
