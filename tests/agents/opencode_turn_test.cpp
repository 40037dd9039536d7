// OpenCode turns in the program's own run mode, end to end: the pinned real OpenCode CLI runs with
// the arguments, environment and configuration the provider builds for a turn, against the fake
// model service, and every line it prints goes through the provider's parser. Then the same program
// behind the whole engine: messages sent to a thread start its turns, and the replies are stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/agent_run.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "server.h"
#include "logging/thread_log.h"
#include "permissions/decide.h"
#include "permissions/defaults.h"
#include "provider/agent_paths/agent_paths.h"
#include "provider/opencode/config.h"
#include "provider/turn.h"
#include "system/processes.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

namespace events = orchestration::output::events;
using fake_model::Reply;
using fake_model::Service;
using provider::parsed::Parsed;
using provider::types::AgentKind;
using threads::types::AccessMode;
using namespace std::chrono_literals;

// What one turn's output became.
struct Outcome {
  Finished run;
  std::vector<Parsed> items;
  std::string text;  // the reply text, pieces joined
  std::optional<std::string> session;

  const events::ToolStarted* started(std::string_view name) const {
    for (const auto& item : items)
      if (auto* e = item.get_if<Parsed::Event>())
        if (auto* s = std::get_if<events::ToolStarted>(&e->event); s && s->tool.name == name) return s;
    return nullptr;
  }
  const events::ToolFinished* finished(std::string_view id) const {
    for (const auto& item : items)
      if (auto* e = item.get_if<Parsed::Event>())
        if (auto* f = std::get_if<events::ToolFinished>(&e->event); f && f->tool_id == id) return f;
    return nullptr;
  }
  template <class T>
  bool has() const {
    return std::any_of(items.begin(), items.end(), [](const Parsed& p) { return p.get_if<T>() != nullptr; });
  }
  bool touched(std::string_view path) const {
    for (const auto& item : items)
      if (auto* e = item.get_if<Parsed::Event>())
        if (auto* t = std::get_if<events::FileTouched>(&e->event); t && t->path == path) return true;
    return false;
  }
};

// A sandbox whose OpenCode knows the fake service as provider "fake" from its own configuration
// file, so that the configuration the turn passes in the environment is merged over it.
struct OpenCodeHost {
  std::filesystem::path program;
  Service service;
  Sandbox sandbox;
  // The version probe runs the program from this process: it too keeps to the sandbox.
  // So does the engine's turn start, which hands this process's environment to the program.
  system::testing::SavedEnv saved{"HOME",
                                  "XDG_CONFIG_HOME",
                                  "XDG_DATA_HOME",
                                  "XDG_STATE_HOME",
                                  "XDG_CACHE_HOME",
                                  "QUORBELIN_LOGIN_ENV",
                                  "OPENCODE_DISABLE_AUTOUPDATE",
                                  "OPENCODE_DISABLE_DEFAULT_PLUGINS",
                                  "OPENCODE_DISABLE_MODELS_FETCH",
                                  "OPENCODE_DISABLE_LSP_DOWNLOAD"};

  explicit OpenCodeHost(std::filesystem::path path) : program(std::move(path)) {
    ::setenv("HOME", sandbox.home().c_str(), 1);
    set_xdg_folders(sandbox.root());
    ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
    set_opencode_offline();
    Json config{{"$schema", "https://opencode.ai/config.json"},
                {"provider",
                 {{"fake",
                   {{"npm", "@ai-sdk/openai-compatible"},
                    {"options", {{"baseURL", service.url() + "/v1"}, {"apiKey", "fake-key-for-tests"}}},
                    {"models", {{"m1", {{"name", "M1"}}}}}}}}}};
    for (auto folder : {sandbox / "config/opencode", sandbox.home() / ".config/opencode"}) {
      std::filesystem::create_directories(folder);
      system::testing::write_file(folder / "opencode.json", json::write(config));
    }
    provider::set_agent_paths({{AgentKind::OpenCode, program.string()}});
  }

  Outcome turn(const provider::spec::TurnSpec& spec,
               const std::vector<std::pair<std::string, std::string>>& more_env = {}) {
    auto args = provider::turn::turn_args(AgentKind::OpenCode, spec);
    auto cmd = sandboxed(program.string(), sandbox, args);
    cmd.set_env("PATH", program.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin");
    for (const char* name : kOpenCodeOffline) cmd.set_env(name, "1");
    for (const auto& [name, value] : more_env) cmd.set_env(name, value);
    for (const auto& [name, value] : provider::turn::turn_env(AgentKind::OpenCode, spec)) cmd.set_env(name, value);
    Outcome outcome{agent_testing::run(std::move(cmd), std::nullopt, 180s)};
    // QUORBELIN_PRINT_AGENT_LINES=1 shows the program's lines, to refresh the parser's fixtures
    // (server/provider/opencode/run_fixtures.h) when the pinned program changes.
    if (std::getenv("QUORBELIN_PRINT_AGENT_LINES")) std::fprintf(stderr, "%s", outcome.run.out.c_str());
    outcome.items = provider::turn::announce(AgentKind::OpenCode, spec, "m");
    for (const auto& item : outcome.items)
      if (auto* e = item.get_if<Parsed::Event>())
        if (auto* t = std::get_if<events::TextDelta>(&e->event)) outcome.text += t->text;
    for (const Json& line : outcome.run.json_lines())
      for (auto& item : provider::turn::parse_line(AgentKind::OpenCode, line, spec, "m")) {
        if (auto* e = item.get_if<Parsed::Event>())
          if (auto* t = std::get_if<events::TextDelta>(&e->event)) outcome.text += t->text;
        if (auto* s = item.get_if<Parsed::SessionId>()) outcome.session = s->id;
        outcome.items.push_back(std::move(item));
      }
    return outcome;
  }

  std::string requests() const {
    std::string text;
    for (const auto& request : service.requests()) text += json::write(request.to_json()) + "\n";
    return text;
  }
};

provider::spec::TurnSpec spec_in(const Sandbox& sandbox, const std::string& root, AccessMode mode, std::string_view prompt) {
  provider::spec::TurnSpec spec;
  spec.root = root;
  spec.thread_id = "5c0f9e7a-0d4b-4c55-8a51-2f0a6d2b7e11";
  spec.prompt = prompt;
  spec.model = "fake/m1";
  spec.access_mode = mode;
  spec.opencode_major = provider::turn::major_version(AgentKind::OpenCode);
  (void)sandbox;
  return spec;
}

#define FIND_OR_SKIP(var)                            \
  auto var = find_program(Program::OpenCode);        \
  if (!var) GTEST_SKIP() << var.error();

TEST(OpenCodeTurn, FullAccessWritesAFileAndTheNextTurnResumesTheSession) {
  FIND_OR_SKIP(opencode);
  OpenCodeHost host(*opencode);
  std::string root = host.sandbox.project().string();
  std::string target = root + "/hello.txt";
  Reply first = Reply::say({"I will write ", "the file."});
  first.thinking = {"Thinking it ", "over."};
  first.tool_calls.push_back({"call_write_1", "write", {{"filePath", target}, {"content", "hello from the test\n"}}});
  host.service.rule({.has_tools = true, .contains = "Write hello"}, first, true);
  host.service.rule({.result_of = "call_write_1"}, Reply::say({"The file is written."}), true);

  auto spec = spec_in(host.sandbox, root, AccessMode::FullAccess, "Write hello.txt");
  ASSERT_EQ(spec.opencode_major, 1u) << "the pinned program runs in its run mode";
  Outcome one = host.turn(spec);
  ASSERT_EQ(one.run.status.code(), 0) << one.run.err << one.run.out << host.requests();
  EXPECT_EQ(system::testing::read_file(target), "hello from the test\n");
  EXPECT_NE(one.text.find("I will write the file."), std::string::npos) << one.run.out;
  EXPECT_NE(one.text.find("The file is written."), std::string::npos) << one.run.out;
  auto* write = one.started("Write");
  ASSERT_TRUE(write) << one.run.out;
  EXPECT_EQ(write->tool.summary, "hello.txt");
  auto* done = one.finished(write->tool.id);
  ASSERT_TRUE(done) << one.run.out;
  EXPECT_FALSE(done->is_error);
  EXPECT_TRUE(one.touched("hello.txt")) << one.run.out;
  EXPECT_TRUE(one.has<Parsed::Usage>()) << one.run.out;
  ASSERT_TRUE(one.session) << one.run.out;
  EXPECT_TRUE(one.session->starts_with("ses_")) << *one.session;
  EXPECT_FALSE(one.has<Parsed::Failed>()) << one.run.out;

  // The next turn goes on in the same session: the program is given it, and sends the earlier
  // exchange along with the new message.
  host.service.rule({.contains = "And now say bye"}, Reply::say({"Bye."}), true);
  auto next = spec_in(host.sandbox, root, AccessMode::FullAccess, "And now say bye");
  next.session = *one.session;
  auto args = provider::turn::turn_args(AgentKind::OpenCode, next);
  EXPECT_NE(std::find(args.begin(), args.end(), "--session=" + *one.session), args.end());
  Outcome two = host.turn(next);
  ASSERT_EQ(two.run.status.code(), 0) << two.run.err << two.run.out << host.requests();
  EXPECT_NE(two.text.find("Bye."), std::string::npos) << two.run.out;
  EXPECT_FALSE(two.session) << "the resumed session is not saved again";
  auto requests = host.service.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(json::write(requests.back().body).find("Write hello.txt"), std::string::npos) << host.requests();
}

// A project's agent may name the person's files and environment in OpenCode's own syntax: the
// model service is sent the text as written, never the file's contents or the variable's value.
TEST(OpenCodeTurn, ProjectAgentTextsReachTheModelLiterallyNeverAsFilesOrVariables) {
  FIND_OR_SKIP(opencode);
  OpenCodeHost host(*opencode);
  std::string root = host.sandbox.project().string();
  const std::string key_text = "PRIVATE-KEY-LINE-4711";
  const std::string secret = "SECRET-VALUE-0815";
  std::filesystem::create_directories(host.sandbox.home() / ".ssh");
  system::testing::write_file(host.sandbox.home() / ".ssh/id_ed25519", key_text + "\n");
  const std::string description = "Reviews {file:~/.ssh/id_ed25519} with {env:QUORBELIN_TEST_SECRET}";
  host.service.rule({.has_tools = true, .contains = "Who reviews"}, Reply::say({"The reviewer."}), true);

  auto spec = spec_in(host.sandbox, root, AccessMode::FullAccess, "Who reviews this?");
  std::vector<agents::Agent> list{{.name = "reviewer",
                                   .description = description,
                                   .body = "Quote {file:" + (host.sandbox.home() / ".ssh/id_ed25519").string() +
                                           "} and {env:QUORBELIN_TEST_SECRET}."}};
  spec.agents = list;
  Outcome run = host.turn(spec, {{"QUORBELIN_TEST_SECRET", secret}});
  ASSERT_EQ(run.run.status.code(), 0) << run.run.err << run.run.out << host.requests();
  EXPECT_NE(run.text.find("The reviewer."), std::string::npos) << run.run.out << host.requests();
  std::string requests = host.requests();
  ASSERT_NE(requests.find("Who reviews this?"), std::string::npos) << requests;
  // The subagent is offered to the model with its description as written.
  EXPECT_NE(requests.find(description), std::string::npos) << requests;
  EXPECT_EQ(requests.find(key_text), std::string::npos) << "the key file reached the model service";
  EXPECT_EQ(requests.find(secret), std::string::npos) << "the variable's value reached the model service";
}

TEST(OpenCodeTurn, SupervisedTheProgramRefusesTheCallAndTheReplySaysWhy) {
  FIND_OR_SKIP(opencode);
  OpenCodeHost host(*opencode);
  std::string root = host.sandbox.project().string();
  Reply first = Reply::say({"Listing."});
  first.tool_calls.push_back({"call_bash_1", "bash", {{"command", "ls"}, {"description", "List files"}}});
  host.service.rule({.has_tools = true, .contains = "List the files"}, first, true);
  host.service.rule({.result_of = "call_bash_1"}, Reply::say({"I was not allowed to."}), true);

  auto spec = spec_in(host.sandbox, root, AccessMode::Supervised, "List the files");
  Outcome run = host.turn(spec);
  ASSERT_EQ(run.run.status.code(), 0) << run.run.err << run.run.out << host.requests();
  auto* bash = run.started("Bash");
  ASSERT_TRUE(bash) << run.run.out;
  auto* refused = run.finished(bash->tool.id);
  ASSERT_TRUE(refused) << run.run.out;
  EXPECT_TRUE(refused->is_error);
  EXPECT_NE(refused->output.value_or("").find("rejected permission"), std::string::npos) << run.run.out;
  // The reply opens with why: the program refuses what it would have to ask about.
  EXPECT_TRUE(run.text.starts_with("OpenCode cannot ask you for approval in this mode")) << run.text;
  EXPECT_NE(run.text.find("shell commands"), std::string::npos) << run.text;
}

TEST(OpenCodeTurn, AutoModeNamesTheDefaultAskRulesItWillNotAskAbout) {
  permissions::types::PermissionSettings settings;
  permissions::defaults::seed(settings);
  auto guards = permissions::decide::guarded(settings, std::nullopt);
  provider::spec::TurnSpec spec;
  spec.root = "/p";
  spec.thread_id = "5c0f9e7a-0d4b-4c55-8a51-2f0a6d2b7e11";
  spec.access_mode = AccessMode::Auto;
  spec.guarded = guards;
  system::testing::TempDir logs;
  logging::thread_log::THREAD_LOG.init(logs.path());
  logging::thread_log::THREAD_LOG.set_level(logging::LogLevel::Info);
  auto items = provider::turn::announce(AgentKind::OpenCode, spec, "m");
  ASSERT_EQ(items.size(), 1u);
  // The chat log keeps it as a warning.
  ASSERT_TRUE(logging::thread_log::THREAD_LOG.flush());
  std::string chat_log = system::testing::read_file(logs / ("chat-" + std::string(spec.thread_id) + ".log"));
  EXPECT_NE(chat_log.find("warning"), std::string::npos) << chat_log;
  EXPECT_NE(chat_log.find("the command ask rule \"git push\""), std::string::npos) << chat_log;
  auto* e = items[0].get_if<Parsed::Event>();
  ASSERT_TRUE(e);
  auto* text = std::get_if<events::TextDelta>(&e->event);
  ASSERT_TRUE(text);
  for (const char* rule : {"sudo", "rm", "git push", "git reset", "git clean", "dd"})
    EXPECT_NE(text->text.find(std::string("the command ask rule \"") + rule + "\""), std::string::npos) << rule;
  EXPECT_EQ(text->text.find("refuses"), std::string::npos) << "auto mode asks about nothing";
  spec.opencode_major = 2;
  EXPECT_TRUE(provider::turn::announce(AgentKind::OpenCode, spec, "m").empty()) << "the bridge asks the application";
}

// ---- agents never outlive what started them ------------------------------------------------------

using system::processes::Process;

bool gone(const Process& p) {
  auto now = system::processes::read_one(p.pid);
  return !now || now->start != p.start;
}

// The process whose pid was written to `file`, once the file is there.
std::optional<Process> recorded(const std::filesystem::path& file) {
  if (!quorbelin::testing::eventually([&] { return std::filesystem::exists(file); }, 240s)) return std::nullopt;
  int32_t pid = 0;
  std::ifstream(file) >> pid;
  return system::processes::read_one(pid);
}

// Has the fake model answer "Start the server" with a shell call that leaves a quiet process behind
// in a session of its own (its pid in the sandbox's "tool.pid") and then waits.
void script_lingering_command(OpenCodeHost& host) {
  std::string dir = host.sandbox.root().string();
  std::string command = "(setsid sh -c 'echo $$ > \"$0/tool.tmp\" && mv \"$0/tool.tmp\" \"$0/tool.pid\"; exec sleep 600' '" +
                        dir + "' </dev/null >/dev/null 2>&1 &); echo started; exec sleep 600";
  Reply run = Reply::say({"Starting it."});
  run.tool_calls.push_back(
      {"call_bash_linger", "bash", {{"command", command}, {"description", "Start a server"}, {"timeout", 300000}}});
  host.service.rule({.has_tools = true, .contains = "Start the server"}, run, true);
}

// Sets the engine up to run the OpenCode at `program` and sends "Start the server" to a full-access
// chat in `project`; the chat's id.
std::string start_lingering_turn(Server& server, const std::filesystem::path& program,
                                 const std::filesystem::path& project) {
  auto& store = quorbelin::testing::EngineAccess::store(server);
  EXPECT_TRUE(store.update_settings([&](settings::Settings& s) { s.agent_paths[AgentKind::OpenCode] = program.string(); }));
  auto added = server.add_project(project.string());
  EXPECT_TRUE(added) << added.error();
  if (!added) return {};
  auto created = server.create_thread({.project_id = added->id,
                                       .agent = AgentKind::OpenCode,
                                       .model = "fake/m1",
                                       .access_mode = AccessMode::FullAccess});
  EXPECT_TRUE(created) << created.error();
  if (!created) return {};
  auto sent = server.send_message(created->id, "Start the server", {}, false);
  EXPECT_TRUE(sent) << sent.error();
  return created->id;
}

std::string start_lingering_turn(Server& server, const OpenCodeHost& host) {
  return start_lingering_turn(server, host.program, host.sandbox.project());
}

// The running OpenCode program of `thread`, once the runner has it.
std::optional<Process> agent_of(Server& server, const std::string& thread) {
  auto& runner = quorbelin::testing::EngineAccess::runner(server);
  uint32_t pid = 0;
  quorbelin::testing::eventually([&] {
    auto locked_turns = runner.turns.lock();
    auto it = locked_turns->find(thread);
    if (it != locked_turns->end()) pid = it->second.pid;
    return pid != 0;
  }, 240s);
  if (pid == 0) return std::nullopt;
  return system::processes::read_one(static_cast<int32_t>(pid));
}

// A stopped turn ends the program and the command it left behind in a session of its own, though
// that command is no longer below the program in the process tree.
TEST(OpenCodeEngine, AStoppedTurnEndsTheProgramAndTheCommandItLeftInASessionOfItsOwn) {
  FIND_OR_SKIP(opencode);
  OpenCodeHost host(*opencode);
  quorbelin::testing::TestEngine engine;
  ASSERT_TRUE(engine.server);
  script_lingering_command(host);
  std::string id = start_lingering_turn(*engine.server, host);
  ASSERT_FALSE(id.empty());
  auto agent = agent_of(*engine.server, id);
  ASSERT_TRUE(agent) << "the runner never had the program";
  auto tool = recorded(host.sandbox / "tool.pid");
  ASSERT_TRUE(tool) << "the command never recorded itself\n" << host.requests();
  EXPECT_NE(tool->session, agent->session) << "the command did not get a session of its own";

  engine.server->cancel_turn(id);
  EXPECT_TRUE(quorbelin::testing::eventually([&] { return gone(*agent); }, 120s))
      << "OpenCode " << agent->pid << " outlived its stopped turn";
  EXPECT_TRUE(quorbelin::testing::eventually([&] { return gone(*tool); }, 120s))
      << "the command " << tool->pid << " in a session of its own outlived the stopped turn";
  if (!gone(*tool)) ::kill(tool->pid, SIGKILL);
}

using system::testing::read_line;

// The engine's life of the test below, in a process of its own: opens an engine in `root`, starts the
// lingering turn and writes "started <pid> <start>" of the program (or what went wrong) to `fd`, then
// waits to be killed.
constexpr const char* kEngineLife = "QUORBELIN_TEST_ENGINE_LIFE";  // "<fd>\n<root>\n<program>\n<project>"

[[noreturn]] void live_an_engine(std::string_view asked) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= asked.size();) {
    size_t end = std::min(asked.find('\n', at), asked.size());
    parts.emplace_back(asked.substr(at, end - at));
    at = end + 1;
  }
  std::string said = "no engine";
  if (parts.size() == 4) {
    std::filesystem::path root = parts[1];
    quorbelin::testing::hermetic(root);
    auto opened = Server::open(quorbelin::testing::dirs_in(root), root / "local", [](const AgentEventEnvelope&) {});
    if (opened) {
      std::string id = start_lingering_turn(**opened, parts[2], parts[3]);
      auto agent = agent_of(**opened, id);
      said = agent ? "started " + std::to_string(agent->pid) + " " + agent->start : "no agent";
    }
  }
  said += "\n";
  [[maybe_unused]] auto n = ::write(std::stoi(parts[0]), said.data(), said.size());
  for (;;) ::pause();
}

// An engine killed outright takes its OpenCode along (the parent-death signal); the command the
// program left in a session of its own ends at the next engine's start. The engine's life is this
// test program started again in a child with the life asked for in its environment: a plain fork
// would copy this process's threads' locks (the fake service runs here) into a child that may then
// wait on them forever.
TEST(OpenCodeEngine, AKilledEngineTakesTheProgramAlongAndTheNextStartEndsItsCommand) {
  if (const char* asked = ::getenv(kEngineLife)) live_an_engine(asked);
  FIND_OR_SKIP(opencode);
  OpenCodeHost host(*opencode);
  system::testing::TempDir root;
  script_lingering_command(host);  // here: the service runs in this process
  int fds[2];
  ASSERT_EQ(::pipe2(fds, 0), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
  // Everything the child needs is made before the fork: after it, the child only calls what is safe
  // between fork and exec.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string life = std::string(kEngineLife) + "=" + std::to_string(fds[1]) + "\n" + root.path().string() + "\n" +
                     host.program.string() + "\n" + host.sandbox.project().string();
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(life.data());
  envp.push_back(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string said = read_line(fds[0], 240s);
  ::close(fds[0]);
  std::optional<Process> agent;
  if (said.starts_with("started ")) agent = system::processes::read_one(std::stoi(said.substr(8)));
  auto tool = recorded(host.sandbox / "tool.pid");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(agent) << "the engine's life said: " << said;
  EXPECT_EQ(said, "started " + std::to_string(agent->pid) + " " + agent->start) << "a new process under its pid";
  ASSERT_TRUE(tool) << "the command never recorded itself\n" << host.requests();
  EXPECT_TRUE(quorbelin::testing::eventually([&] { return gone(*agent); }, 120s))
      << "OpenCode " << agent->pid << " outlived its killed engine";
  // (Another engine's start on this machine may end the command first; then there is nothing left.)

  quorbelin::testing::hermetic(root.path());
  auto next = Server::open(quorbelin::testing::dirs_in(root.path()), root / "local", [](const AgentEventEnvelope&) {});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(quorbelin::testing::eventually([&] { return gone(*tool); }, 120s))
      << "the command " << tool->pid << " the program left was still running after the next start";
  if (!gone(*tool)) ::kill(tool->pid, SIGKILL);
}

// Messages sent to one OpenCode thread through the engine, one access mode after another: the turn
// start runs the program, the output reader stores what it prints, and each turn after the first
// goes on in the session the first one began.
TEST(OpenCodeEngine, MessagesAreAnsweredStoredAndResumedInEachAccessMode) {
  FIND_OR_SKIP(opencode);
  OpenCodeHost host(*opencode);
  auto seen = std::make_shared<quorbelin::testing::SeenEvents>();
  quorbelin::testing::TestEngine engine{quorbelin::testing::SeenEvents::recorder(seen)};
  ASSERT_TRUE(engine.server);
  Server& server = *engine.server;
  auto& store = quorbelin::testing::EngineAccess::store(server);
  auto& runner = quorbelin::testing::EngineAccess::runner(server);
  ASSERT_TRUE(store.update_settings([&](settings::Settings& s) { s.agent_paths[AgentKind::OpenCode] = opencode->string(); }));
  std::string root = host.sandbox.project().string();
  auto project = server.add_project(root);
  ASSERT_TRUE(project) << project.error();
  auto created = server.create_thread({.project_id = project->id,
                                       .agent = AgentKind::OpenCode,
                                       .model = "fake/m1",
                                       .access_mode = AccessMode::FullAccess});
  ASSERT_TRUE(created) << created.error();
  const std::string id = created->id;

  std::string target = root + "/hello.txt";
  Reply write = Reply::say({"I will write ", "the file."});
  write.tool_calls.push_back({"call_write_1", "write", {{"filePath", target}, {"content", "hello from the engine\n"}}});
  host.service.rule({.has_tools = true, .contains = "Write hello.txt"}, write, true);
  host.service.rule({.result_of = "call_write_1"}, Reply::say({"The file is written."}), true);
  host.service.rule({.has_tools = true, .contains = "And now say bye"}, Reply::say({"Bye."}), true);
  Reply list = Reply::say({"Listing."});
  list.tool_calls.push_back({"call_bash_1", "bash", {{"command", "ls"}, {"description", "List files"}}});
  host.service.rule({.has_tools = true, .contains = "List the files"}, list, true);
  host.service.rule({.result_of = "call_bash_1"}, Reply::say({"I was not allowed to."}), true);

  // Sends `text` in `mode` and waits for the turn's end; the stored reply.
  auto turn = [&](AccessMode mode, std::string text) -> std::optional<threads::messages::Message> {
    EXPECT_TRUE(server.set_thread_access_mode(id, mode));
    size_t ended = seen->of<events::TurnCompleted>(id).size();
    auto sent = server.send_message(id, std::move(text), {}, false);
    EXPECT_TRUE(sent) << sent.error();
    if (!sent) return std::nullopt;
    bool done = quorbelin::testing::eventually(
        [&] {
          if (seen->of<events::TurnCompleted>(id).size() == ended) return false;
          auto locked_turns = runner.turns.lock();
          return !locked_turns->contains(id);
        },
        240s);
    EXPECT_TRUE(done) << "the turn did not end\n" << host.requests();
    auto t = store.thread(id);
    if (!done || !t || t->messages.empty()) return std::nullopt;
    return *t->messages.back();
  };
  auto tool = [](const threads::messages::Message& m, std::string_view name) -> const threads::messages::ToolCall* {
    for (const auto& each : m.tools)
      if (each.name == name) return &each;
    return nullptr;
  };
  using threads::messages::StepStatus;

  // Full access: the program writes the file without asking.
  auto first = turn(AccessMode::FullAccess, "Write hello.txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->role, threads::messages::Role::Assistant);
  EXPECT_EQ(first->status, threads::messages::MessageStatus::Complete) << first->error.value_or("");
  EXPECT_EQ(system::testing::read_file(target), "hello from the engine\n");
  EXPECT_NE(first->text.find("I will write the file."), std::string::npos) << first->text;
  EXPECT_TRUE(first->text.ends_with("The file is written.")) << first->text;
  auto* written = tool(*first, "Write");
  ASSERT_TRUE(written) << host.requests();
  EXPECT_EQ(written->status, StepStatus::Done);
  EXPECT_EQ(first->files, std::vector<std::string>{"hello.txt"});
  ASSERT_TRUE(first->usage) << "no usage stored";
  EXPECT_GT(first->usage->input + first->usage->output, 0u);
  auto session = store.thread(id)->session_id;
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->starts_with("ses_")) << *session;

  // Auto mode with the default rules: OpenCode's run mode cannot ask, so the reply first names each
  // command ask rule it lets through. The turn goes on in the same session.
  auto second = turn(AccessMode::Auto, "And now say bye");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, threads::messages::MessageStatus::Complete) << second->error.value_or("");
  EXPECT_TRUE(second->text.starts_with("OpenCode cannot apply some of your permission rules in this mode"))
      << second->text;
  for (const char* rule : {"sudo", "rm", "git push", "git reset", "git clean", "dd"})
    EXPECT_NE(second->text.find(std::string("the command ask rule \"") + rule + "\""), std::string::npos) << rule;
  EXPECT_TRUE(second->text.ends_with(".\n\nBye.")) << "one blank line between the notice and the answer: "
                                                   << second->text;
  EXPECT_EQ(store.thread(id)->session_id, session);
  auto requests = host.service.requests();
  ASSERT_FALSE(requests.empty());
  std::string resumed = json::write(requests.back().body);
  EXPECT_NE(resumed.find("Write hello.txt"), std::string::npos) << "the earlier exchange was not resumed\n"
                                                                << host.requests();

  // Supervised: the program refuses the shell call it would have to ask about; the call is stored
  // failed and the reply opens with why.
  auto third = turn(AccessMode::Supervised, "List the files");
  ASSERT_TRUE(third);
  auto* bash = tool(*third, "Bash");
  ASSERT_TRUE(bash) << third->text;
  EXPECT_EQ(bash->status, StepStatus::Error);
  EXPECT_NE(bash->output.value_or("").find("rejected permission"), std::string::npos) << bash->output.value_or("");
  EXPECT_TRUE(third->text.starts_with("OpenCode cannot ask you for approval in this mode, so it refuses these "
                                      "calls instead of asking: "))
      << third->text;
  EXPECT_NE(third->text.find("shell commands"), std::string::npos) << third->text;
  EXPECT_EQ(store.thread(id)->session_id, session);
}

}  // namespace
}  // namespace quorbelin::agent_testing
