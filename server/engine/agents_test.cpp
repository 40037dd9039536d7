// The thread-role operations of the engine against a real store, with agent files on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/library.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "orchestration/output/events/events.h"
#include "threads/types.h"

namespace quorbelin {
namespace {

namespace stdfs = std::filesystem;
using provider::types::AgentKind;
using provider::types::ModelOption;
using testing::EngineAccess;
using threads::types::Thread;
using system::testing::write_file;

// Runs the engine on a temporary project with three agent files and one Codex thread. The events
// it emits are kept as JSON, so tests compare what the interface would receive.
struct Roles : ::testing::Test {
  std::mutex mutex;
  std::vector<Json> events;
  // Declared after the mutex and the event list, which its callback uses, so it is destroyed
  // before them.
  testing::TestEngine engine{[this](const AgentEventEnvelope& e) {
    std::lock_guard lock(mutex);
    events.push_back(Json::parse(orchestration::output::events::to_text(e.event)));
  }};
  system::testing::TempDir folder;
  std::string project_id;
  std::string id;
  std::vector<std::string> listed_models;

  void SetUp() override {
    ASSERT_TRUE(engine.server);
    auto project = server().add_project(folder.path().native());
    ASSERT_TRUE(project) << project.error();
    project_id = project->id;
    // The planner is the primary agent, the reviewer has a model but no mode, and the plain one
    // has no header at all; the tests below rely on these differences.
    write_file(folder / ".quorbelin/agents/planner.md", "---\nmode: primary\nmodel: openai/gpt-x\n---\nPlan first.\n");
    write_file(folder / ".quorbelin/agents/reviewer.md", "---\nmodel: anthropic/opus\n---\nReview.\n");
    write_file(folder / ".quorbelin/agents/plain.md", "Just plain.\n");
    threads::ops::NewThread spec;
    spec.project_id = project_id;
    spec.agent = AgentKind::Codex;
    auto thread = server().create_thread(spec);
    ASSERT_TRUE(thread) << thread.error();
    id = thread->id;
    EngineAccess::set_model_lister(server(), [this](AgentKind) {
      // The list is rebuilt at each call, so a test can change `listed_models` at any point. The
      // leading entry has no id and must be passed over when a model is matched.
      std::vector<ModelOption> models{{.label = "Default"}};
      for (const auto& m : listed_models) models.push_back({.id = m, .label = m});
      return models;
    });
  }
  Server& server() { return *engine.server; }
  Thread stored() { return server().thread(id).value(); }
  bool pending() {
    return EngineAccess::store(server()).with_threads([&](const std::vector<Thread>& all) {
      // Dereferences the search result directly, so the thread must still be in the store.
      return std::ranges::find(all, id, &Thread::id)->role_pending;
    });
  }
  std::vector<Json> take() {
    // Hands over the events and leaves the list empty, so the next check sees only what came after
    // this one.
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  // What the agent is handed for `text`, recorded as told.
  std::string send(std::string_view text, bool fresh = false) {
    // Keeps the order the engine needs: build the message first, then record the role as told,
    // which clears the pending mark.
    auto [message, role] = server().summon_agents(id, text, fresh);
    server().told_role(id, role);
    return message;
  }
};

TEST_F(Roles, ARoleSetByThePersonIsToldOnceAndAClearedOneToo) {
  ASSERT_TRUE(server().set_thread_role(id, "reviewer"));
  EXPECT_EQ(take(), std::vector<Json>{Json::parse(R"({"type":"roleChanged","role":"reviewer"})")});
  EXPECT_TRUE(pending());
  ASSERT_TRUE(server().set_thread_role(id, "reviewer"));
  EXPECT_TRUE(take().empty()) << "the same role again sends nothing";

  // The instruction follows the person's text after a blank line.
  EXPECT_THAT(send("hello"), ::testing::HasSubstr("hello\n\n<agent name=\"reviewer\">\nIn this chat, act as the reviewer"));
  EXPECT_FALSE(pending());
  EXPECT_EQ(stored().role, "reviewer");
  EXPECT_TRUE(take().empty());
  // The role was told with the previous message, so this one passes through verbatim.
  EXPECT_EQ(send("again"), "again");
  // A fresh session has not seen the earlier messages, so the role is repeated although nothing is
  // pending.
  EXPECT_THAT(send("fresh agent", true), ::testing::HasSubstr("In this chat, act as the reviewer"));

  ASSERT_TRUE(server().set_thread_role(id, std::nullopt));
  EXPECT_EQ(take(), std::vector<Json>{Json::parse(R"({"type":"roleChanged","role":null})")});
  // Removing the role leaves it pending with no name, which adds the cleared notice to exactly one
  // message.
  EXPECT_EQ(send("next"), "next\n\n" + std::string(agents::kRoleCleared));
  EXPECT_EQ(send("after"), "after");
  EXPECT_EQ(stored().role, std::nullopt);

  EXPECT_TRUE(server().set_thread_role("not-a-thread", "x")) << "an unknown thread changes nothing";
  // Even a fresh session naming a real agent gets its text back untouched, because the missing
  // thread is noticed before any agent is looked up.
  EXPECT_EQ(server().summon_agents("not-a-thread", "&planner", true), std::pair(std::string("&planner"), std::optional<std::string>()));
}

TEST_F(Roles, SummoningAPrimaryAgentMakesItTheRole) {
  // Calls the two steps separately to show that summoning returns the new role and told_role is
  // what stores it and sends the event.
  auto [text, role] = server().summon_agents(id, "&planner please start", false);
  EXPECT_EQ(role, "planner");
  EXPECT_THAT(text, ::testing::HasSubstr("From now on in this chat, act as the planner agent"));
  server().told_role(id, role);
  EXPECT_EQ(stored().role, "planner");
  EXPECT_EQ(take(), std::vector<Json>{Json::parse(R"({"type":"roleChanged","role":"planner"})")});
  EXPECT_EQ(server().summon_agents(id, "&planner again", false).second, std::nullopt) << "already the role";
  EXPECT_THAT(server().thread_agents(id).size(), 3u);
  EXPECT_THAT(server().project_agents(std::nullopt), ::testing::IsEmpty()) << "no agents of the person's own";
  // An unknown project has no root, so this gives the same list as having no project.
  EXPECT_THAT(server().project_agents("nope"), ::testing::IsEmpty());
}

TEST_F(Roles, ASummonedAgentsModelIsTakenWhenTheThreadsAgentListsIt) {
  // The planner asks for "openai/gpt-x", which is not listed in full, so only its short form can
  // match.
  listed_models = {"o4", "gpt-x"};
  server().switch_to_agent_model(id, "&planner do it");
  EXPECT_EQ(stored().model, "gpt-x") << "the short form after the last slash";
  EXPECT_EQ(take(), std::vector<Json>{Json::parse(R"({"type":"modelChanged","model":"gpt-x"})")});
  server().switch_to_agent_model(id, "&planner again");
  EXPECT_TRUE(take().empty()) << "already that model";

  listed_models = {"openai/gpt-x", "anthropic/opus"};
  // The planner's model becomes the candidate, the reviewer's replaces it, and the plain agent has
  // none to offer. Both full names are listed, so the result depends on the order of mention
  // alone.
  server().switch_to_agent_model(id, "&planner, then &reviewer! and &plain");
  EXPECT_EQ(stored().model, "anthropic/opus") << "the later named model wins; a model-less agent changes nothing";

  listed_models = {"something-else"};
  server().switch_to_agent_model(id, "&planner");
  EXPECT_EQ(stored().model, "anthropic/opus");
  // The one event left is from the switch to the reviewer's model, which was not taken above; the
  // unlisted model added none.
  EXPECT_TRUE(take().size() == 1u);
}

TEST_F(Roles, TheApiKindHasNoProgramToInstall) {
  EXPECT_EQ(server().install_cli(AgentKind::Api), std::unexpected(std::string("API providers have no CLI to install")));
  // The refusal comes before anything is written, so not even the installers directory appears.
  EXPECT_FALSE(stdfs::exists(EngineAccess::installers_dir(server())));
}

}  // namespace
}  // namespace quorbelin
