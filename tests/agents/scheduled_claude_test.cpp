// A scheduled task whose agent is the pinned Claude Code, started by the due-task pass of a real
// engine: the turn start runs the program against the fake model service, and the new chat gets
// the service's reply.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <filesystem>

#include "agents/agent_run.h"
#include "base/clock.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "persistence/database.h"
#include "persistence/store.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

using namespace std::chrono_literals;
using provider::types::AgentKind;
using threads::messages::Role;
using threads::types::AccessMode;

TEST(ScheduledClaudeCode, ADueTaskGetsItsChatAndTheModelsReply) {
  auto claude = find_program(Program::Claude);
  if (!claude) GTEST_SKIP() << claude.error();
  fake_model::Service service;
  service.rule({.has_tools = true, .contains = "Sum up the night"}, fake_model::Reply::say({"The night ", "was quiet."}));

  // The engine hands its own environment to the agents it starts: the sandbox's home and the fake
  // service, as a person who set Claude Code up against it would have them.
  Sandbox sandbox;
  setenv("HOME", sandbox.home().c_str(), 1);
  setenv("TMPDIR", (sandbox / "tmp").c_str(), 1);
  setenv("PATH", (claude->parent_path().string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
  setenv("ANTHROPIC_BASE_URL", service.url().c_str(), 1);
  setenv("ANTHROPIC_API_KEY", kFakeKey, 1);
  setenv("ANTHROPIC_MODEL", "claude-sonnet-4-5", 1);
  setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
  setenv("DISABLE_AUTOUPDATER", "1", 1);
  setenv("IS_SANDBOX", "1", 1);  // as root Claude Code runs only when told it is in a sandbox

  quorbelin::testing::TestEngine engine;
  ASSERT_TRUE(engine.server);
  Server& server = *engine.server;
  auto& store = quorbelin::testing::EngineAccess::store(server);
  ASSERT_TRUE(store.update_settings([&](settings::Settings& s) {
    s.agent_paths[AgentKind::Claude] = claude->string();
    s.tokens.generate_titles = false;
  }));
  auto project = server.add_project(sandbox.project().string());
  ASSERT_TRUE(project) << project.error();
  auto saved = server.save_scheduled_task({.name = "Night report", .prompt = "Sum up the night.",
                                           .schedule = scheduled::Daily{"06:00"}, .project_id = project->id,
                                           .agent = AgentKind::Claude, .access_mode = AccessMode::FullAccess,
                                           .created_at = 1});
  ASSERT_TRUE(saved) << saved.error();
  {
    SQLite::Database db((engine.dir / "data" / persistence::kDatabaseFile).string(), SQLite::OPEN_READWRITE);
    db.exec(fmt::format("UPDATE scheduled_tasks SET next_run_at = {}", clock::wall_ms() - 60'000));
  }

  EXPECT_EQ(server.run_due_scheduled_tasks(), std::vector<std::string>{"Night report"});
  auto tasks = server.list_scheduled_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_EQ(tasks[0].recent_runs.size(), 1u);
  ASSERT_TRUE(tasks[0].recent_runs[0].thread_id);
  std::string id = *tasks[0].recent_runs[0].thread_id;

  auto reply = [&] {
    auto t = store.thread(id);
    if (!t) return std::string();
    for (const auto& m : t->messages)
      if (m->role == Role::Assistant) return m->text;
    return std::string();
  };
  EXPECT_TRUE(quorbelin::testing::eventually([&] { return reply().find("The night was quiet.") != std::string::npos; },
                                             180s))
      << "reply: " << reply();
  auto t = store.thread(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title, "Night report");
  EXPECT_EQ(t->project_id, project->id);
  EXPECT_EQ(t->messages.front()->text, "Sum up the night.");
  server.stop_agents();
}

}  // namespace
}  // namespace quorbelin::agent_testing
