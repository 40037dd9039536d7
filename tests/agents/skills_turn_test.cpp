// Skills reaching the pinned agent programs: a skill the person adds while the engine runs is
// copied into the program's launch folder before its turn, offered to the program, and a message
// naming it reaches the program as the program's own way of using a skill, its instructions
// reaching the fake model service.
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/agent_run.h"
#include "agents/agent_turn.h"
#include "orchestration/output/ingest/test_reading.h"
#include "orchestration/turn/process.h"
#include "persistence/store.h"
#include "provider/claude/input.h"
#include "provider/claude/launch/launch.h"
#include "provider/turn.h"
#include "skills/skills.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

using namespace std::chrono_literals;
using orchestration::output::ingest::testing::eventually;
using provider::types::AgentKind;
namespace stdfs = std::filesystem;

constexpr const char* kMarker = "quorbelin-skill-marker";

class SkillsTurn : public AgentTurn {
 protected:
  persistence::Store& store() { return quorbelin::testing::EngineAccess::store(*engine.server); }
  // Adds a skill to the engine's skills folder, as the person does while the engine runs.
  void add_skill(std::string_view name) {
    system::testing::write_file(engine.dir / "config/skills" / name / "SKILL.md",
                                fmt::format("---\nname: {}\ndescription: Deploys the site to production\n---\n"
                                            "When deploying, first say {}.\n",
                                            name, kMarker));
  }
  std::string all_requests(const fake_model::Service& service) {
    std::string text;
    for (const auto& request : service.requests()) text += request.text + "\n";
    return text;
  }
};

TEST_F(SkillsTurn, ClaudeCodeIsOfferedTheAddedSkillAndRunsItFromItsInvocation) {
  auto claude = find_program(Program::Claude);
  if (!claude) GTEST_SKIP() << claude.error();
  fake_model::Service service;
  service.rule({.has_tools = true}, fake_model::Reply::say({"Deployed."}));
  add_skill("deploy");
  add_skill("lint");
  ASSERT_TRUE(store().update_settings([](settings::Settings& s) { s.disabled_skills = {"lint"}; }));
  settings::Settings settings = store().settings();
  auto handed = skills::invocation_in(settings, AgentKind::Claude, "$deploy the site");
  ASSERT_EQ(handed, "/claude:deploy the site");

  Sandbox sandbox;
  orchestration::Turn setup;
  setup.root = sandbox.project().string();
  setup.model = "claude-sonnet-4-5";
  setup.access_mode = threads::types::AccessMode::FullAccess;
  setup.prompt = *handed;
  setup.kind = AgentKind::Claude;
  setup.message_id = "r1";
  auto spec = setup.spec();
  auto args = provider::claude::input::turn_args(spec);
  auto launch = provider::claude::launch::launch_args(settings, {});
  args.insert(args.end(), launch.begin(), launch.end());
  start(command(Program::Claude, *claude, service, sandbox, args), setup);
  for (const auto& line : provider::turn::turn_input(AgentKind::Claude, spec))
    orchestration::turn::process::write_line(*handles.input, line);
  ASSERT_TRUE(eventually([&] { return handles.idle->load() || handles.ended->load(); }, 120s)) << "the reply did not end";

  auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  const fake_model::Request* first = nullptr;
  for (const auto& request : requests)
    if (request.has_tools()) {
      first = &request;
      break;
    }
  ASSERT_TRUE(first) << all_requests(service);
  EXPECT_NE(first->text.find("claude:deploy: Deploys the site to production"), std::string::npos)
      << "the skill is offered: " << first->text.substr(0, 4000);
  EXPECT_EQ(first->text.find("claude:lint"), std::string::npos) << "a disabled skill is not offered";
  EXPECT_NE(all_requests(service).find(kMarker), std::string::npos) << "the skill's instructions reached the model";
  EXPECT_FALSE(stdfs::exists(engine.dir / "cache/launch/claude/skills/lint"));
}

}  // namespace
}  // namespace quorbelin::agent_testing
