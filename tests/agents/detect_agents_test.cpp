// The engine's detection of agent programs against the pinned real programs: each is reported
// installed with the version it is pinned at, read from what it prints for "--version".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "agents/agent_run.h"
#include "base/record.h"
#include "provider/agent_paths/agent_paths.h"
#include "provider/probe.h"
#include "system/test_env.h"

namespace quorbelin::agent_testing {
namespace {

using provider::types::AgentKind;

// The version tests/programs/package.json pins for the program's package.
std::string pinned_version(std::string_view package) {
  std::ifstream in(QUORBELIN_PINNED_PROGRAMS);
  auto pins = nlohmann::json::parse(in);
  return pins["dependencies"][std::string(package)].get<std::string>();
}

TEST(DetectAgents, ThePinnedProgramsAreInstalledWithTheirVersions) {
  system::testing::SavedEnv saved{"HOME", "QUORBELIN_LOGIN_ENV"};
  Sandbox sandbox;
  ::setenv("HOME", sandbox.home().c_str(), 1);
  ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
  struct Pinned {
    Program program;
    AgentKind kind;
    const char* package;
  };
  for (const Pinned& pinned : {Pinned{Program::Claude, AgentKind::Claude, "@anthropic-ai/claude-code"},
                               Pinned{Program::Codex, AgentKind::Codex, "@openai/codex"},
                               Pinned{Program::OpenCode, AgentKind::OpenCode, "opencode-ai"}}) {
    auto path = find_program(pinned.program);
    if (!path) {
      std::cout << "skipped " << program_name(pinned.program) << ": " << path.error() << "\n";
      GTEST_SKIP() << path.error();
    }
    provider::set_agent_paths({{pinned.kind, path->string()}});
    // A program's first start can outlast the detection's time limit on a loaded machine (OpenCode's
    // takes seconds even on a quiet one); the detection then could not run it and is asked again, as
    // a person would press "Check again", until it answers or the run is truly stuck.
    auto status = provider::probe::detect_agent(pinned.kind);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         status.detail.starts_with("Could not run ") && std::chrono::steady_clock::now() < deadline;) {
      std::cout << program_name(pinned.program) << ": " << status.detail << "; asking again\n";
      status = provider::probe::detect_agent(pinned.kind);
    }
    std::cout << json::to_text(status) << "\n";
    EXPECT_TRUE(status.installed) << program_name(pinned.program) << ": " << status.detail;
    EXPECT_EQ(status.version, pinned_version(pinned.package)) << program_name(pinned.program);
    // OpenCode keeps its own logins and is not asked: found is enough. Claude Code has no login
    // in the sandbox, and Codex's sign-in check is not built yet.
    EXPECT_EQ(status.signed_in, pinned.kind == AgentKind::OpenCode) << program_name(pinned.program);
  }
  provider::set_agent_paths({});
}

}  // namespace
}  // namespace quorbelin::agent_testing
