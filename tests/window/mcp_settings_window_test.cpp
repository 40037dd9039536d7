// The MCP Servers page in the real window with the MCP project's reference server (tests/mcp,
// installed by scripts/install-deps): Claude Code's configuration in the temporary home names it, the
// person adds the same server by its command line, and the page shows one card with both uses and
// both logos once Quorbelin's copy is ready with its tools. A tool switched off on the server's page
// stays off after the server is restarted, and after the application is. Screenshots are kept under
// test-output/mcp-settings-window/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/webdriver.h"
#include "window/mcp_page.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using namespace std::chrono_literals;
using quorbelin::webdriver::json;

class McpSettingsWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    fs::create_directories(home_ / "no-programs");
    wt::use_agent_environment(home_ / "no-programs", home_ / "dialog-answers.json");
    // Claude Code's own file in the home: the same server, for the person's user scope.
    unsetenv("CLAUDE_CONFIG_DIR");
    json claude = {{"mcpServers", {{"everything", {{"type", "stdio"}, {"command", "node"},
                                                   {"args", json::array({wt::mcp_everything().string(), "stdio"})}}}}}};
    std::ofstream(home_ / ".claude.json") << claude.dump(2);
  }

  void shot(const std::string& what) { keep_screenshot("mcp-settings-window/" + what + ".png"); }

  void fail(const std::string& message) override {
    try {
      shot("failed");
    } catch (...) {
    }
    WindowTest::fail(message);
  }

  // Quorbelin's record of the server as "list_mcp_servers" answers it.
  json own_server() {
    for (const json& server : page_call("list_mcp_servers").value("ok", json::array()))
      if (server.value("name", "") == "everything") return server;
    return json::object();
  }

  // Waits until the Quorbelin row of the server's page shows the status.
  void wait_for_own_status(const std::string& status) {
    wait_until("const want = " + json(status).dump() + R"(;
        const row = document.querySelector('[role=group][aria-label="Quorbelin: everything"]');
        return row?.querySelector('[data-status]')?.dataset.status === want;)",
               [](const json& v) { return v == true; }, 120s);
  }

  std::string tool_state(const std::string& tool) {
    json state = script(R"(const s = document.querySelector('[role=switch][aria-label="' + arguments[0] + '"]');
                           return s ? s.getAttribute('aria-checked') : 'missing';)",
                        {tool});
    return state.get<std::string>();
  }
};

TEST_F(McpSettingsWindow, AServerAddedByItsCommandLineJoinsClaudeCodesCard) {
  if (delegated_) return;
  if (!fs::exists(wt::mcp_everything())) GTEST_SKIP() << wt::mcp_everything() << " is not installed (scripts/install-deps)";
  if (quorbelin::webdriver::find_program("node").empty()) GTEST_SKIP() << "node is not on the PATH";

  start(QUORBELIN_EXECUTABLE);
  wt::press(*this, "Skip setup");
  wt::press(*this, "Settings");
  wt::press(*this, "MCP Servers");

  // Claude Code's entry is listed on its own first, its tools read by the engine.
  wait_until(wt::kMcpCards, [](const json& cards) {
    return cards.size() == 1 && cards[0]["name"] == "everything" && cards[0]["status"] == "ready";
  }, 120s);
  shot("1-claude-code");

  // The person adds the same server by its command line.
  wt::press(*this, "Add server");
  wt::type_into(*this, "[role=dialog] form label:first-child input", "everything");
  wt::type_into(*this, "[role=dialog] form input[placeholder^='npx -y']", "node " + wt::mcp_everything().string() + " stdio");
  shot("2-form");
  wt::press(*this, "Save", "[role=dialog] form");

  // One card, both uses, both logos, and the tools once Quorbelin's copy is ready.
  json cards = wait_until(wt::kMcpCards, [](const json& cards) {
    if (cards.size() != 1 || cards[0]["logos"].size() < 2) return false;
    const std::string text = cards[0]["text"];
    return text.find(" tools") != std::string::npos && text.find(" of ") == std::string::npos;
  }, 120s);
  EXPECT_EQ(cards[0]["logos"], json::array({"Quorbelin", "Claude Code"})) << cards.dump();
  EXPECT_EQ(cards[0]["status"], "ready") << cards.dump();
  shot("3-one-card");

  wt::click_when_shown(*this, "[data-card-id]");
  wait_for_own_status("ready");
  json uses = script(R"(return [...document.querySelectorAll('[role=group][aria-label$=": everything"]')]
                           .map((row) => row.getAttribute('aria-label'));)");
  EXPECT_EQ(uses, json::array({"Quorbelin: everything", "Claude Code: everything"}));
  wait_until(R"(return !!document.querySelector('[role=switch][aria-label="echo"]');)",
             [](const json& v) { return v == true; }, 60s);
  ASSERT_EQ(tool_state("echo"), "true");
  ASSERT_FALSE(own_server()["tools"].empty());

  // "echo" switched off is saved in the server's record ...
  wt::click(*this, "[role=switch]", "echo");
  wait_until(R"(return document.querySelector('[role=switch][aria-label="echo"]')?.getAttribute('aria-checked');)",
             [](const json& v) { return v == "false"; }, 60s);
  EXPECT_EQ(own_server()["disabledTools"], json::array({"echo"}));
  shot("4-echo-off");

  // ... and stays off after a restart of the server.
  wt::press(*this, "Restart everything for Quorbelin");
  wait_for_own_status("ready");
  wait_until(R"(return !!document.querySelector('[role=switch][aria-label="echo"]');)",
             [](const json& v) { return v == true; }, 60s);
  EXPECT_EQ(tool_state("echo"), "false");
  // The page may still show the state from before the restart: the engine's own answer decides.
  json after = own_server();
  for (auto until = std::chrono::steady_clock::now() + 120s; after["status"] != "ready" && std::chrono::steady_clock::now() < until;
       after = own_server())
    usleep(300'000);
  EXPECT_EQ(after["status"], "ready") << after.dump();
  EXPECT_EQ(after["disabledTools"], json::array({"echo"})) << after.dump();
  shot("5-after-restart");

  // The server started afresh with the application still leaves it off.
  stop();
  start(QUORBELIN_EXECUTABLE);
  wt::press(*this, "Settings");
  wt::press(*this, "MCP Servers");
  wt::click_when_shown(*this, "[data-card-id]");
  wait_for_own_status("ready");
  wait_until(R"(return !!document.querySelector('[role=switch][aria-label="echo"]');)",
             [](const json& v) { return v == true; }, 60s);
  EXPECT_EQ(tool_state("echo"), "false");
  EXPECT_EQ(own_server()["disabledTools"], json::array({"echo"}));
  shot("6-after-relaunch");
}

}  // namespace
