// Imported sessions continued by the real programs: a conversation the pinned Claude Code or Codex
// held against the fake model service is imported into a real engine, and a follow-up sent there
// reaches the service with the earlier conversation, resumed by the program itself where it can,
// else handed over once as a transcript.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agents/agent_run.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "persistence/store.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

using namespace std::chrono_literals;
using import::sessions::ImportSource;
using provider::types::AgentKind;
using threads::messages::Role;
using threads::types::Thread;
namespace stdfs = std::filesystem;
namespace process = system::process;

constexpr const char* kEarlier = "Remember the word quorbelin-apple.";
constexpr const char* kFollowUp = "Which word did I ask you to remember?";
constexpr const char* kTranscriptStart = "Here is the conversation so far";

// The engine, the programs it starts and the program run by hand all use the sandbox's home and
// the fake service, as a person who set the programs up against it would have them.
struct Host {
  fake_model::Service service;
  Sandbox sandbox;
  system::testing::SavedEnv saved{"HOME", "TMPDIR", "PATH", "CODEX_HOME", "FAKE_KEY", "ANTHROPIC_BASE_URL",
                                  "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
                                  "DISABLE_AUTOUPDATER", "IS_SANDBOX", "CLAUDE_CONFIG_DIR", "QUORBELIN_LOGIN_ENV",
                                  "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                  "OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_DEFAULT_PLUGINS",
                                  "OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_LSP_DOWNLOAD"};
  std::optional<quorbelin::testing::TestEngine> engine;

  explicit Host(const stdfs::path& program) {
    service.rule({.has_tools = true, .contains = kFollowUp}, fake_model::Reply::say({"The word was ", "quorbelin-apple."}));
    service.rule({.has_tools = true, .contains = kEarlier}, fake_model::Reply::say({"I will remember it."}), true);
    ::setenv("HOME", sandbox.home().c_str(), 1);
    ::setenv("TMPDIR", (sandbox / "tmp").c_str(), 1);
    ::setenv("PATH", (program.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    ::setenv("CODEX_HOME", (sandbox / "codex-home").c_str(), 1);
    ::setenv("FAKE_KEY", kFakeKey, 1);
    ::setenv("ANTHROPIC_BASE_URL", service.url().c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", kFakeKey, 1);
    ::setenv("ANTHROPIC_MODEL", "claude-sonnet-4-5", 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    ::setenv("DISABLE_AUTOUPDATER", "1", 1);
    ::setenv("IS_SANDBOX", "1", 1);  // as root Claude Code runs only when told it is in a sandbox
    ::unsetenv("CLAUDE_CONFIG_DIR");
    // OpenCode keeps its database below the XDG data folder; the engine reads it below the home.
    agent_testing::use_offline_opencode(sandbox.home(), service, agent_testing::kHomeXdg);
  }

  // Opens the engine with `program` as the agent of `kind`, and imports `source`.
  void import(AgentKind kind, const stdfs::path& program, ImportSource source) {
    engine.emplace();
    auto& store = quorbelin::testing::EngineAccess::store(*engine->server);
    ASSERT_TRUE(store.update_settings([&](settings::Settings& s) {
      s.agent_paths[kind] = program.string();
      s.tokens.generate_titles = false;
    }));
    ASSERT_EQ(engine->server->import_threads({source}), Result<uint32_t>(1u)) << requests();
  }
  Thread imported() {
    auto threads = engine->server->list_threads();
    EXPECT_EQ(threads.size(), 1u);
    return threads.empty() ? Thread{} : threads.front();
  }

  // Sends the follow-up and waits for the reply; the request that carried it.
  std::optional<fake_model::Request> follow_up(const std::string& thread_id) {
    Server& server = *engine->server;
    auto sent = server.send_message(thread_id, kFollowUp, {}, false);
    EXPECT_TRUE(sent) << sent.error();
    auto& store = quorbelin::testing::EngineAccess::store(server);
    auto reply = [&] {
      auto t = store.thread(thread_id);
      if (t)
        for (const auto& m : t->messages)
          if (m->role == Role::Assistant && m->text.find("quorbelin-apple.") != std::string::npos) return true;
      return false;
    };
    EXPECT_TRUE(quorbelin::testing::eventually(reply, 180s)) << requests();
    for (const auto& request : service.requests())
      if (request.has_tools() && request.text.find(kFollowUp) != std::string::npos) return request;
    return std::nullopt;
  }

  std::string requests() const {
    std::string text;
    for (const auto& request : service.requests()) text += json::write(request.to_json()) + "\n";
    return text;
  }
  ~Host() {
    if (engine) engine->server->stop_agents();
  }
};

#define FIND_OR_SKIP(var, program) \
  auto var = find_program(program); \
  if (!var) GTEST_SKIP() << var.error();

// Claude Code resumes its own session in the project; a session whose folder is gone becomes a
// chat, which Claude Code cannot resume from the chat's folder: it gets the transcript.
TEST(ResumeImported, ClaudeCodeContinuesItsSessionOrGetsTheTranscriptWhenItsFolderIsGone) {
  FIND_OR_SKIP(claude, Program::Claude);
  for (bool folder_gone : {false, true}) {
    SCOPED_TRACE(folder_gone ? "folder gone" : "in its project");
    Host host(*claude);
    Finished first = agent_testing::run(command(Program::Claude, *claude, host.service, host.sandbox,
                                 {"-p", "--output-format", "json", "--permission-mode", "bypassPermissions", kEarlier}));
    ASSERT_EQ(first.status.code(), 0) << first.err << first.out;
    if (folder_gone) stdfs::remove_all(host.sandbox.project());
    host.import(AgentKind::Claude, *claude, ImportSource::Claude);
    Thread thread = host.imported();
    EXPECT_EQ(thread.project_id.has_value(), !folder_gone);
    EXPECT_EQ(thread.context_pending, folder_gone);
    auto request = host.follow_up(thread.id);
    ASSERT_TRUE(request) << host.requests();
    EXPECT_NE(request->text.find(kEarlier), std::string::npos) << request->text;
    EXPECT_NE(request->text.find("I will remember it."), std::string::npos) << request->text;
    EXPECT_EQ(request->text.find(kTranscriptStart) != std::string::npos, folder_gone) << request->text;
    EXPECT_FALSE(quorbelin::testing::EngineAccess::store(*host.engine->server).thread(thread.id)->context_pending);
  }
}

TEST(ResumeImported, CodexContinuesItsSession) {
  FIND_OR_SKIP(codex, Program::Codex);
  Host host(*codex);
  auto prepared = prepare_codex_home(*codex, host.sandbox / "codex-home", host.service);
  ASSERT_TRUE(prepared) << prepared.error();
  Finished first = agent_testing::run(command(Program::Codex, *codex, host.service, host.sandbox,
                               {"exec", "--json", "--skip-git-repo-check",
                                "--dangerously-bypass-approvals-and-sandbox", kEarlier}));
  ASSERT_EQ(first.status.code(), 0) << first.err << first.out;
  host.import(AgentKind::Codex, *codex, ImportSource::Codex);
  Thread thread = host.imported();
  EXPECT_TRUE(thread.project_id);
  EXPECT_FALSE(thread.context_pending);
  auto request = host.follow_up(thread.id);
  ASSERT_TRUE(request) << host.requests();
  EXPECT_NE(request->text.find(kEarlier), std::string::npos) << request->text;
  EXPECT_NE(request->text.find("I will remember it."), std::string::npos) << request->text;
  EXPECT_EQ(request->text.find(kTranscriptStart), std::string::npos) << request->text;
}

// OpenCode cannot be handed an earlier session: the first follow-up carries the transcript, and the
// thread then no longer waits to send it.
TEST(ResumeImported, OpenCodeGetsTheTranscriptOnce) {
  FIND_OR_SKIP(opencode, Program::OpenCode);
  Host host(*opencode);
  process::Command cmd = sandboxed(opencode->string(), host.sandbox, {"run", "--format", "json", kEarlier});
  cmd.set_env("PATH", opencode->parent_path().string() + ":/usr/local/bin:/usr/bin:/bin");
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    cmd.set_env(name, std::getenv(name));
  for (const char* name : agent_testing::kOpenCodeOffline) cmd.set_env(name, "1");
  Finished first = agent_testing::run(std::move(cmd));
  ASSERT_EQ(first.status.code(), 0) << first.err << first.out;
  host.import(AgentKind::OpenCode, *opencode, ImportSource::OpenCode);
  Thread thread = host.imported();
  EXPECT_TRUE(thread.context_pending);
  auto request = host.follow_up(thread.id);
  ASSERT_TRUE(request) << host.requests();
  EXPECT_NE(request->text.find(kTranscriptStart), std::string::npos) << request->text;
  EXPECT_NE(request->text.find(kEarlier), std::string::npos) << request->text;
  EXPECT_FALSE(quorbelin::testing::EngineAccess::store(*host.engine->server).thread(thread.id)->context_pending);
}

}  // namespace
}  // namespace quorbelin::agent_testing
