// The person's MCP servers in the turns of the pinned agent programs, sent through the engine.
// Claude Code and Codex, whose own configuration holds the same server-everything command that
// Quorbelin shares, reach Quorbelin's pooled server through the relay and start no copy of their
// own; OpenCode reaches Quorbelin's own server, whose secret card the person answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agents/agent_run.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "persistence/store.h"
#include "provider/agent_paths/agent_paths.h"
#include "provider/locate.h"
#include "provider/mcp/config.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using fake_model::Reply;
using provider::mcp::config::McpServer;
using provider::types::AgentKind;
using threads::types::AccessMode;

const stdfs::path kEverything =
    stdfs::path(QUORBELIN_MCP_PACKAGES) / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
constexpr const char* kMark = "QUORBELIN_TEST_EVERYTHING";

std::string read_proc(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// How many server-everything processes run with `kMark` set to `value` in their environment. (A
// program may hand the server's environment to the relay's proxy helper too: that is no copy.)
size_t marked_processes(const std::string& value) {
  std::string wanted = std::string(kMark) + "=" + value;
  size_t count = 0;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    if (read_proc(entry.path() / "cmdline").find(kEverything.string()) == std::string::npos) continue;
    std::ifstream file(entry.path() / "environ", std::ios::binary);
    std::string environ((std::istreambuf_iterator<char>(file)), {});
    for (size_t at = 0; at < environ.size();) {
      size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(at, end - at, wanted) == 0) ++count;
      at = end + 1;
    }
  }
  return count;
}

class McpTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stdfs::exists(kEverything)) GTEST_SKIP() << kEverything << " is not installed (scripts/install-deps)";
    auto node = system::process::find_executable("node", ::getenv("PATH") ? ::getenv("PATH") : "");
    if (!node) GTEST_SKIP() << "node is not on the PATH";
    node_ = node->string();
    provider::locate::set_own_executable(QUORBELIN_EXECUTABLE);
    ::setenv("HOME", sandbox.home().c_str(), 1);
    ::setenv("TMPDIR", (sandbox / "tmp").c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
  }
  void TearDown() override {
    if (engine && engine->server) engine->server->stop_agents();
  }

  // The server-everything command both Quorbelin and the program know, marked with this sandbox.
  McpServer everything() const {
    return McpServer{.command = node_, .args = {kEverything.string(), "stdio"}, .env = {{kMark, sandbox.root().string()}}};
  }
  Json everything_json() const {
    return Json{{"command", node_}, {"args", {kEverything.string(), "stdio"}}, {"env", {{kMark, sandbox.root().string()}}}};
  }

  // Opens the engine with the program at `path` for `kind`; with `share`, Quorbelin shares
  // server-everything and the pool has it running.
  void open(AgentKind kind, const stdfs::path& path, bool share) {
    engine.emplace();
    ASSERT_TRUE(engine->server);
    auto& store = quorbelin::testing::EngineAccess::store(*engine->server);
    ASSERT_TRUE(store.update_settings([&](settings::Settings& s) {
      s.agent_paths[kind] = path.string();
      s.tokens.generate_titles = false;
    }));
    if (!share) return;
    McpServer shared = everything();
    shared.share = true;
    ASSERT_TRUE(provider::mcp::config::save("everything", std::nullopt, shared));
    ASSERT_TRUE(quorbelin::testing::eventually([] {
      for (const auto& view : provider::mcp::config::list())
        if (view.name == "everything") return view.status == "ready";
      return false;
    }, 60s)) << "the pool never had server-everything running";
    ASSERT_EQ(marked_processes(sandbox.root().string()), 1u);
  }

  // A full-access chat of `kind` in the sandbox's project, sent `text`; the chat's id.
  std::string send(AgentKind kind, std::string model, std::string text) {
    Server& server = *engine->server;
    auto project = server.add_project(sandbox.project().string());
    EXPECT_TRUE(project) << project.error();
    if (!project) return {};
    auto created = server.create_thread(
        {.project_id = project->id, .agent = kind, .model = std::move(model), .access_mode = AccessMode::FullAccess});
    EXPECT_TRUE(created) << created.error();
    if (!created) return {};
    auto sent = server.send_message(created->id, std::move(text), {}, false);
    EXPECT_TRUE(sent) << sent.error();
    return created->id;
  }

  std::optional<std::string> result_of(std::string_view call) const {
    for (const auto& request : service.requests())
      if (auto result = request.tool_result(call)) return result;
    return std::nullopt;
  }
  std::string requests() const {
    std::string text;
    for (const auto& request : service.requests()) text += request.text.substr(0, 3000) + "\n";
    return text;
  }

  // Scripts the echo through the shared server: once the program offers the server's tools (a
  // request whose body holds `offered`), `call` asks for "echo"; until then a short wait by `wait`
  // gives the program time to connect its servers. While the echo is asked for, the program is
  // running: the marked processes are counted then.
  void script_echo(std::string_view offered, fake_model::ToolCall call, fake_model::ToolCall wait) {
    call.arguments = {{"message", "through the relay"}};
    service.rule({.result_of = call.id}, Reply::say({"Echoed."}));
    Reply ask;
    ask.tool_calls.push_back(call);
    service.rule({.has_tools = true, .contains = std::string(offered)}, ask);
    Reply waiting;
    waiting.tool_calls.push_back(wait);
    service.rule({.has_tools = true}, waiting);
    service.on_request([this, offered = std::string(offered), id = call.id](const fake_model::Request& request) {
      if (request.text.find(offered) != std::string::npos && !request.tool_result(id))
        during_call = static_cast<int>(marked_processes(sandbox.root().string()));
    });
  }

  // PATH: the program's own folder and node's, then the system's.
  void use_path(const stdfs::path& program) const {
    ::setenv("PATH", (program.parent_path().string() + ":" + stdfs::path(node_).parent_path().string() +
                      ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
  }

  // Sends the echo request to a chat of `kind` run by `program`, and checks that its call `call`
  // reached the pooled server and no copy of the server was started.
  void echo_through_the_relay(AgentKind kind, const stdfs::path& program, std::string model, std::string_view call) {
    open(kind, program, true);
    std::string id = send(kind, std::move(model), "Echo through the relay.");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(quorbelin::testing::eventually([&] { return result_of(call).has_value(); }, 240s))
        << "the model service never received the echo\n" << requests();
    EXPECT_NE(result_of(call)->find("Echo: through the relay"), std::string::npos) << *result_of(call);
    EXPECT_EQ(during_call.load(), 1) << "the program started a server-everything of its own";
  }

  system::testing::SavedEnv saved{"HOME", "TMPDIR", "PATH", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "FAKE_KEY",
                                  "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
                                  "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER", "IS_SANDBOX",
                                  "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                  "OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_DEFAULT_PLUGINS",
                                  "OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_LSP_DOWNLOAD",
                                  "XDG_RUNTIME_DIR", "QUORBELIN_LOGIN_ENV"};
  fake_model::Service service;
  Sandbox sandbox;
  std::optional<quorbelin::testing::TestEngine> engine;
  std::atomic<int> during_call{-1};
  std::string node_;
};

TEST_F(McpTurn, ClaudeCodeCallsTheSharedServerThroughTheRelay) {
  auto claude = find_program(Program::Claude);
  if (!claude) GTEST_SKIP() << claude.error();
  use_path(*claude);
  ::setenv("ANTHROPIC_BASE_URL", service.url().c_str(), 1);
  ::setenv("ANTHROPIC_API_KEY", kFakeKey, 1);
  ::setenv("ANTHROPIC_MODEL", "claude-sonnet-4-5", 1);
  ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
  ::setenv("DISABLE_AUTOUPDATER", "1", 1);
  ::setenv("IS_SANDBOX", "1", 1);  // as root Claude Code runs only when told it is in a sandbox
  system::testing::write_file(sandbox.home() / ".claude.json",
                              json::write(Json{{"mcpServers", {{"everything", everything_json()}}}}));
  script_echo("mcp__everything__echo", {"toolu_echo", "mcp__everything__echo"},
              {"toolu_wait", "Bash", {{"command", "sleep 2"}, {"description", "Wait"}}});

  echo_through_the_relay(AgentKind::Claude, *claude, "claude-sonnet-4-5", "toolu_echo");
}

TEST_F(McpTurn, CodexCallsTheSharedServerThroughTheRelay) {
  auto codex = find_program(Program::Codex);
  if (!codex) GTEST_SKIP() << codex.error();
  use_path(*codex);
  stdfs::path home = sandbox / "codex-home";
  ::setenv("CODEX_HOME", home.c_str(), 1);
  ::setenv("FAKE_KEY", kFakeKey, 1);
  auto prepared = prepare_codex_home(*codex, home, service);
  ASSERT_TRUE(prepared) << prepared.error();
  {
    std::ofstream config(home / "config.toml", std::ios::app);
    config << "\n[mcp_servers.everything]\ncommand = " << json::write(Json(node_))
           << "\nargs = " << json::write(Json(everything().args)) << "\nenv = { " << kMark << " = "
           << json::write(Json(sandbox.root().string())) << " }\n";
  }
  // Codex offers a server's tools in a namespace of their own and names only the tool in its call.
  script_echo(R"("mcp__everything")", {"call_echo", "echo", {}, "mcp__everything"},
              {"call_wait", "exec_command", {{"cmd", "sleep 2"}}});

  echo_through_the_relay(AgentKind::Codex, *codex, "gpt-5", "call_echo");
}

TEST_F(McpTurn, OpenCodeAsksForASecretThroughQuorbelinsOwnServer) {
  auto opencode = find_program(Program::OpenCode);
  if (!opencode) GTEST_SKIP() << opencode.error();
  ::setenv("PATH", (opencode->parent_path().string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
  use_offline_opencode(sandbox.root(), service);
  provider::set_agent_paths({{AgentKind::OpenCode, opencode->string()}});

  service.rule({.result_of = "call_secret"}, Reply::say({"Saved."}));
  Reply ask;
  ask.tool_calls.push_back({"call_secret", "quorbelin_request_secret", {{"label", "Deploy key"}}});
  service.rule({.has_tools = true, .contains = "quorbelin_request_secret"}, ask);

  open(AgentKind::OpenCode, *opencode, false);
  std::string id = send(AgentKind::OpenCode, "fake/m1", "Ask me for the deploy key.");
  ASSERT_FALSE(id.empty());

  auto& store = quorbelin::testing::EngineAccess::store(*engine->server);
  std::string card;
  ASSERT_TRUE(quorbelin::testing::eventually([&] {
    if (auto t = store.thread(id))
      for (const auto& m : t->messages)
        for (const auto& a : m->approvals)
          if (a.secret) card = a.id;
    return !card.empty();
  }, 240s)) << "no secret card came\n" << requests();
  ASSERT_TRUE(engine->server->answer_secret(id, card, "sk-deploy"));
  ASSERT_TRUE(quorbelin::testing::eventually([&] { return result_of("call_secret").has_value(); }, 120s))
      << "the model service never received the secret's result\n" << requests();
  EXPECT_EQ(result_of("call_secret")->find("sk-deploy"), std::string::npos) << "the secret itself reached the model";
}

}  // namespace
}  // namespace quorbelin::agent_testing
