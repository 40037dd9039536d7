// Skills reaching the pinned agent programs: a skill the person adds while the engine runs is
// copied into the program's launch folder before its turn, offered to the program, and a message
// naming it reaches the program as the program's own way of using a skill, its instructions
// reaching the fake model service. Codex and OpenCode run behind the whole engine: the message is
// sent to a chat, and the turn start copies, invokes and launches.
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
#include "server.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

using namespace std::chrono_literals;
using orchestration::output::ingest::testing::eventually;
using provider::types::AgentKind;
using threads::types::AccessMode;
namespace stdfs = std::filesystem;

// Checks that skills written to the engine's skills folder reach the agent programs, and that a
// disabled one does not. The Claude Code test builds the turn, arguments and input itself; the
// Codex and OpenCode tests send a message to a chat and let the engine do that work. Both ways end
// at the fake model service, whose recorded requests are searched for skill names, descriptions
// and markers. A marker stands in the body of SKILL.md and not in its description, so finding it
// shows that the instructions themselves travelled, beyond the mere offer of the skill.
constexpr const char* kMarker = "quorbelin-skill-marker";

// Adds skill helpers to AgentTurn. `engine`, `start` and `handles` used in the test below come
// from that base.
class SkillsTurn : public AgentTurn {
 protected:
  persistence::Store& store() { return quorbelin::testing::EngineAccess::store(*engine.server); }
  // Adds a skill to the engine's skills folder, as the person does while the engine runs.
  void add_skill(std::string_view name) {
    // Every skill made here has the same description and marker, so tests must tell skills apart
    // by name.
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
  // Comes before the settings are read below: that one value feeds both the invocation and the
  // launch arguments, and both must know that "lint" is disabled.
  ASSERT_TRUE(store().update_settings([](settings::Settings& s) { s.disabled_skills = {"lint"}; }));
  settings::Settings settings = store().settings();
  // The leading "$deploy" becomes "/claude:deploy" and the rest of the message, " the site", stays
  // as it was.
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
  // Built after all the fields of `setup` are filled. The same spec yields the arguments here and
  // the input lines below, so the two describe one turn.
  auto spec = setup.spec();
  auto args = provider::claude::input::turn_args(spec);
  auto launch = provider::claude::launch::launch_args(settings, {});
  args.insert(args.end(), launch.begin(), launch.end());
  start(command(Program::Claude, *claude, service, sandbox, args), setup);
  // The prompt is delivered on the program's standard input, which is why nothing is written until
  // `start` has filled `handles`.
  for (const auto& line : provider::turn::turn_input(AgentKind::Claude, spec))
    orchestration::turn::process::write_line(*handles.input, line);
  // Either sign is enough: the program going idle after its reply, or ending altogether.
  ASSERT_TRUE(eventually([&] { return handles.idle->load() || handles.ended->load(); }, 120s)) << "the reply did not end";

  auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  // Looks for the first request that offers tools, as one without them may come earlier and need
  // not list the skills.
  const fake_model::Request* first = nullptr;
  for (const auto& request : requests)
    if (request.has_tools()) {
      first = &request;
      break;
    }
  ASSERT_TRUE(first) << all_requests(service);
  EXPECT_NE(first->text.find("claude:deploy: Deploys the site to production"), std::string::npos)
      << "the skill is offered: " << first->text.substr(0, 4000);
  // Searches by name, since the description of "lint" is the same as that of "deploy".
  EXPECT_EQ(first->text.find("claude:lint"), std::string::npos) << "a disabled skill is not offered";
  EXPECT_NE(all_requests(service).find(kMarker), std::string::npos) << "the skill's instructions reached the model";
  EXPECT_FALSE(stdfs::exists(engine.dir / "cache/launch/claude/skills/lint"));
}

// An engine whose chats run a pinned program against the fake model service. The engine hands this
// process's environment to the programs it starts, so the environment points into the sandbox
// before the engine opens.
class SkillsRoad : public ::testing::Test {
 protected:
  // Exists for its constructor alone: as a member it can change the environment between the
  // construction of the sandbox and that of the engine.
  struct Environment {
    Environment(const Sandbox& sandbox, const fake_model::Service& service) {
      ::setenv("HOME", sandbox.home().c_str(), 1);
      use_offline_opencode(sandbox.root(), service);
    }
  };

  // The chat `kind` runs in, on the sandbox's project, with the program at `program`.
  std::string chat(AgentKind kind, const stdfs::path& program, std::string model) {
    // EXPECT is used because ASSERT needs a function returning void. Failures give an empty id
    // instead, which the callers assert on.
    EXPECT_TRUE(store().update_settings([&](settings::Settings& s) {
      s.agent_paths[kind] = program.string();
      s.disabled_skills = {"lint"};
    }));
    auto project = engine.server->add_project(sandbox.project().string());
    EXPECT_TRUE(project) << project.error();
    if (!project) return {};
    auto created = engine.server->create_thread(
        {.project_id = project->id, .agent = kind, .model = std::move(model), .access_mode = AccessMode::FullAccess});
    EXPECT_TRUE(created) << created.error();
    return created ? created->id : std::string();
  }

  // Sends `text` to `id` and waits for the turn's end; the stored reply.
  std::optional<threads::messages::Message> send(const std::string& id, std::string text) {
    // Counted before sending, so that a turn finished earlier in the same chat is not taken for
    // this one. On a chat's second message the count is 1, and the wait lasts until it reaches 2.
    // Reading it after the send could miss a fast turn and wait for the full limit.
    size_t ended = seen->of<orchestration::output::events::TurnCompleted>(id).size();
    auto sent = engine.server->send_message(id, std::move(text), {}, false);
    EXPECT_TRUE(sent) << sent.error();
    if (!sent) return std::nullopt;
    bool done = eventually([&] { return seen->of<orchestration::output::events::TurnCompleted>(id).size() > ended; },
                           240s);
    // Not fatal here; the function goes on to return nullopt, and the caller's ASSERT ends the
    // test.
    EXPECT_TRUE(done) << "the turn did not end\n" << requests();
    auto t = store().thread(id);
    if (!done || !t || t->messages.empty()) return std::nullopt;
    // The last message of the thread as stored after the turn's end, copied out so that it
    // outlives `t`.
    return *t->messages.back();
  }

  // Adds a skill to the engine's skills folder, as the person does while the engine runs.
  stdfs::path add_skill(std::string_view name, std::string_view marker) {
    stdfs::path file = engine.dir / "config/skills" / name / "SKILL.md";
    // Unlike the other fixture's helper, this puts the name into the description and takes a
    // marker for each skill, so a trace of "lint" can be recognised in any request.
    system::testing::write_file(file, fmt::format("---\nname: {}\ndescription: Handles {} for the site\n---\n"
                                                  "When asked, first say {}.\n",
                                                  name, name, marker));
    // The file must exist by now, as canonical throws otherwise. The resolved path is what the
    // OpenCode test hands to the read tool.
    return stdfs::canonical(file);
  }

  std::string requests() const {
    std::string text;
    for (const auto& request : service.requests()) text += request.text + "\n";
    return text;
  }

  persistence::Store& store() { return quorbelin::testing::EngineAccess::store(*engine.server); }

  // The order of these members matters. This one is built first, before any variable changes, and
  // destroyed last, after the engine has gone. It also lists CODEX_HOME and FAKE_KEY, which the
  // Codex test sets itself; a variable newly set by a test belongs in this list too.
  system::testing::SavedEnv saved{"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                  "XDG_CACHE_HOME", "CODEX_HOME",      "FAKE_KEY",      "OPENCODE_DISABLE_AUTOUPDATE",
                                  "OPENCODE_DISABLE_DEFAULT_PLUGINS",  "OPENCODE_DISABLE_MODELS_FETCH",
                                  "OPENCODE_DISABLE_LSP_DOWNLOAD"};
  fake_model::Service service;
  Sandbox sandbox;
  // Needs the service and the sandbox above it, and must stay above the engine, which opens with
  // the environment as it then is.
  Environment environment{sandbox, service};
  // Shared between the engine's recorder and the fixture: the recorder adds events and `send`
  // counts them. It is declared before the engine because the engine's initializer uses it.
  std::shared_ptr<quorbelin::testing::SeenEvents> seen = std::make_shared<quorbelin::testing::SeenEvents>();
  quorbelin::testing::TestEngine engine{quorbelin::testing::SeenEvents::recorder(seen)};
};

// Differs from the marker of "deploy", so finding it would prove that the disabled skill's
// instructions got through.
constexpr const char* kLintMarker = "quorbelin-lint-marker";

TEST_F(SkillsRoad, CodexIsGivenTheLaunchFolderCopyAndRunsTheMentionedSkill) {
  auto codex = find_program(Program::Codex);
  if (!codex) GTEST_SKIP() << codex.error();
  // The engine is already open when the test body runs, so CODEX_HOME and FAKE_KEY are set before
  // the message that makes it start the program.
  stdfs::path codex_home = sandbox.home() / ".codex";
  auto prepared = prepare_codex_home(*codex, codex_home, service);
  ASSERT_TRUE(prepared) << prepared.error();
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  ::setenv("FAKE_KEY", kFakeKey, 1);
  service.rule({.has_tools = true}, fake_model::Reply::say({"Deployed."}));
  ASSERT_TRUE(engine.server);
  std::string id = chat(AgentKind::Codex, *codex, "gpt-5");
  ASSERT_FALSE(id.empty());
  // Added after the chat exists, so the copy found below cannot come from the engine's opening or
  // the chat's creation.
  add_skill("deploy", kMarker);
  add_skill("lint", kLintMarker);

  auto reply = send(id, "$deploy the site");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, threads::messages::MessageStatus::Complete) << reply->error.value_or("");
  stdfs::path copy = engine.dir / "cache/launch/codex/skills/deploy/SKILL.md";
  EXPECT_TRUE(stdfs::exists(copy));
  EXPECT_FALSE(stdfs::exists(engine.dir / "cache/launch/codex/skills/lint")) << "a disabled skill is not copied";
  std::string all = requests();
  // Two steps up from skills/deploy/SKILL.md give the skills folder itself, looked for between
  // backticks.
  EXPECT_NE(all.find("`" + copy.parent_path().parent_path().string() + "`"), std::string::npos)
      << "the launch folder's copies are a skills root\n" << all;
  EXPECT_NE(all.find("deploy: Handles deploy for the site"), std::string::npos) << "the skill is offered";
  EXPECT_NE(all.find("<path>" + copy.string() + "</path>"), std::string::npos)
      << "the turn's input names the copy as its skill\n" << all;
  EXPECT_NE(all.find(kMarker), std::string::npos) << "the skill's instructions reached the model";
  // Neither the description nor the body of "lint" may appear, which covers both the offer and the
  // instructions.
  EXPECT_EQ(all.find("Handles lint"), std::string::npos) << "a disabled skill is not offered";
  EXPECT_EQ(all.find(kLintMarker), std::string::npos);
}

TEST_F(SkillsRoad, OpenCodeReadsTheNamedSkillFileAndFollowsIt) {
  auto opencode = find_program(Program::OpenCode);
  if (!opencode) GTEST_SKIP() << opencode.error();
  ASSERT_TRUE(engine.server);
  std::string id = chat(AgentKind::OpenCode, *opencode, "fake/m1");
  ASSERT_FALSE(id.empty());
  // The scripted read call below names this file in the engine's skills folder, not the copy in
  // the launch folder.
  stdfs::path skill = add_skill("deploy", kMarker);
  add_skill("lint", kLintMarker);
  fake_model::Reply read = fake_model::Reply::say({"Reading the skill."});
  read.tool_calls.push_back({"call_read_skill", "read", {{"filePath", skill.string()}}});
  // The person writes "$deploy", so this rule matches just when the message was reworded to "Use
  // the deploy skill" on its way. Without the rewording no read call is made and the result check
  // below fails.
  service.rule({.has_tools = true, .contains = "Use the deploy skill"}, read, true);
  service.rule({.result_of = "call_read_skill"}, fake_model::Reply::say({"Deployed."}), true);

  auto reply = send(id, "$deploy the site");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, threads::messages::MessageStatus::Complete) << reply->error.value_or("");
  std::optional<std::string> result;
  // Later requests can repeat the conversation, so the last result found is the one kept.
  for (const auto& request : service.requests())
    if (auto r = request.tool_result("call_read_skill")) result = r;
  ASSERT_TRUE(result) << "the model service never received the skill file\n" << requests();
  EXPECT_NE(result->find(kMarker), std::string::npos) << *result;
  EXPECT_TRUE(stdfs::exists(engine.dir / "cache/launch/opencode/skills/deploy/SKILL.md"));
  EXPECT_FALSE(stdfs::exists(engine.dir / "cache/launch/opencode/skills/lint")) << "a disabled skill is not copied";

  // A disabled skill's mention is passed on as the person wrote it.
  service.rule({.has_tools = true, .contains = "$lint the code"}, fake_model::Reply::say({"Linted."}), true);
  auto plain = send(id, "$lint the code");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->text.ends_with("Linted.")) << plain->text;
  // Covers the requests of both turns, so the disabled skill was not reworded in either.
  EXPECT_EQ(requests().find("Use the lint skill"), std::string::npos);
}

}  // namespace
}  // namespace quorbelin::agent_testing
