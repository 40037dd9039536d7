// An MCP server from the settings to both kinds of agent, in the real window on a fresh home: the
// person, whose Claude Code already names the MCP project's reference server "everything" (stdio,
// tests/mcp), adds the same server by its command line in the MCP Servers page, sees its tools
// listed once it is ready and lets Claude Code use Quorbelin's copy; they add an API provider at the
// fake model service for the built-in agent. A Claude Code turn and a built-in agent turn each call
// the server's "echo" tool, Claude Code through Quorbelin's copy with no copy of its own; the answer
// reaches the model and the call shows among the reply's steps.
// Screenshots go to test-output/second-road/mcp-*.png.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "window/claude_window.h"
#include "window/mcp_page.h"
#include "window/second_road/road.h"
#include "window/second_road/providers_steps.h"
#include "window/window_steps.h"

// A namespace of this step group's own: the groups compile together, and each keeps its helpers.
namespace mcp_road {
namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
namespace road = quorbelin::window_testing::second_road;
using namespace std::chrono_literals;
using quorbelin::fake_model::Api;
using quorbelin::fake_model::ModelList;
using quorbelin::fake_model::Reply;
using quorbelin::fake_model::ToolCall;
using quorbelin::webdriver::json;

constexpr auto kTurnWait = std::chrono::milliseconds(240s);

std::string command_line(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline");
  std::string line((std::istreambuf_iterator<char>(in)), {});
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

std::string parent_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, the last ')' ends it.
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return "";
  std::istringstream rest(stat.substr(end + 1));
  std::string state, parent;
  rest >> state >> parent;
  return parent;
}

// The command lines of the running copies of the reference server that Claude Code started itself
// (a Claude Code process among their ancestors).
std::vector<std::string> copies_under_claude_code() {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = command_line(pid);
    if (line.find(wt::mcp_everything().string()) == std::string::npos) continue;
    for (std::string up = parent_of(pid); !up.empty() && up != "0" && up != "1"; up = parent_of(up)) {
      const std::string above = command_line(up);
      if (above.find("claude-code") != std::string::npos || above.find("/.bin/claude") != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

class SecondRoadMcp : public wt::ClaudeCodeWindowTest {
 protected:
  SecondRoadMcp() : ClaudeCodeWindowTest("echoes") {}

  void prepare_environment() override {
    if (std::string why = missing_program(); !why.empty()) {
      skip_ = why;
      return;
    }
    if (!fs::exists(wt::mcp_everything())) {
      skip_ = wt::mcp_everything().string() + " is not installed (scripts/install-deps)";
      return;
    }
    if (quorbelin::webdriver::find_program("node").empty()) {
      skip_ = "node is not on the PATH";
      return;
    }
    auto keyring = road::start_keyring(home_, skip_);
    if (!keyring.keyring) return;
    keyring_ = std::move(keyring);
    ClaudeCodeWindowTest::prepare_environment();
    // Claude Code's own file in the home names the server for the person's user scope.
    unsetenv("CLAUDE_CONFIG_DIR");
    json claude = {{"mcpServers", {{"everything", {{"type", "stdio"}, {"command", "node"},
                                                   {"args", json::array({wt::mcp_everything().string(), "stdio"})}}}}}};
    std::ofstream(home_ / ".claude.json") << claude.dump(2);
    service_.models(ModelList::ids({"fake-large"}));
  }

  void shot(int step, const std::string& what) {
    road::keep_step(*this, "mcp", step, what);
  }

  void fail(const std::string& message) override {
    road::keep_failure(*this, service_, "mcp");
    WindowTest::fail(message);
  }

  // The result of the tool call `id` as the model service received it, or "".
  std::string result_of(const std::string& id) {
    for (const auto& request : service_.requests())
      if (auto result = request.tool_result(id)) return *result;
    return "";
  }

  // Waits for the reply text `answer`, then opens the reply's folded steps and waits until they show
  // `step`.
  void wait_for_step(const std::string& answer, const std::string& step) {
    wt::wait_for_text(*this, answer, kTurnWait);
    wait_until("const step = " + json(step).dump() + R"(;
        const folds = [...document.querySelectorAll('button')].filter((b) => (b.getAttribute('aria-label') || '').startsWith('Worked'));
        const fold = folds.at(-1);
        if (!fold) return false;
        if (!fold.getAttribute('aria-label').includes('Hide steps')) { fold.click(); return false; }
        return document.body.innerText.includes(step);)",
               [](const json& v) { return v == true; }, 120s);
  }

  road::KeyringOnBus keyring_;
  std::string skip_;
};

TEST_F(SecondRoadMcp, EverythingsEchoIsCalledByClaudeCodeAndTheBuiltInAgent) {
  if (delegated_) return;
  if (!skip_.empty()) GTEST_SKIP() << skip_;

  // Claude Code's side (Messages): its title, then the echo and the answer after its result.
  service_.rule({.api = Api::Messages, .result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.api = Api::Messages, .contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Echo"}}}));
  service_.rule({.api = Api::Messages, .result_of = "toolu_echo"}, Reply::say({"Claude Code ", "heard the echo."}));
  service_.rule({.api = Api::Messages, .has_tools = true, .contains = "Echo through Claude Code"},
                Reply::call({"toolu_echo", "mcp__everything__echo", {{"message", "from-claude-code"}}}), true);
  // The built-in agent's side (Chat Completions): the same tool under the name the application gives it.
  service_.rule({.api = Api::Chat, .result_of = "call_echo"}, Reply::say({"The built-in agent ", "heard the echo."}));
  service_.rule({.api = Api::Chat, .has_tools = true, .contains = "Echo through the built-in agent"},
                Reply::call(ToolCall{"call_echo", "mcp__everything__echo", {{"message", "from-the-built-in-agent"}}}), true);
  service_.rule({.api = Api::Chat, .has_tools = false}, Reply::say({R"({"title":"Echo"})"}));

  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();
  wt::press(*this, "Settings");
  wt::press(*this, "MCP Servers");

  // Claude Code's entry is listed first; the person adds the same server by its command line.
  wait_until(wt::kMcpCards, [](const json& cards) {
    return cards.size() == 1 && cards[0]["name"] == "everything" && cards[0]["status"] == "ready";
  }, 120s);
  wt::press(*this, "Add server");
  wt::type_into(*this, "[role=dialog] form label:first-child input", "everything");
  wt::type_into(*this, "[role=dialog] form input[placeholder^='npx -y']", "node " + wt::mcp_everything().string() + " stdio");
  shot(1, "add-server");
  wt::press(*this, "Save", "[role=dialog] form");

  // Quorbelin's copy is ready and lists the server's tools, "echo" among them, switched on.
  wait_until(wt::kMcpCards, [](const json& cards) {
    return cards.size() == 1 && cards[0]["logos"].size() == 2 &&
           cards[0]["text"].get<std::string>().find(" tools") != std::string::npos;
  }, 120s);
  wt::click_when_shown(*this, "[data-card-id]");
  wait_until(R"(const row = document.querySelector('[role=group][aria-label="Quorbelin: everything"]');
                return row?.querySelector('[data-status]')?.dataset.status === 'ready'
                  && document.querySelector('[role=switch][aria-label="echo"]')?.getAttribute('aria-checked') === 'true';)",
             [](const json& v) { return v == true; }, 120s);
  json tools = script(R"(return [...document.querySelectorAll('[role=switch]')].map((s) => s.getAttribute('aria-label'));)");
  for (const std::string tool : {"echo", "get-sum"})
    EXPECT_NE(tools.dump().find("\"" + tool + "\""), std::string::npos) << tools.dump();
  // Claude Code is to use Quorbelin's copy rather than start its own.
  const std::string share = "[role=switch][aria-label=\"Claude Code use Quorbelin's copy\"]";
  wt::click_when_shown(*this, share);
  wait_until("return document.querySelector(" + json(share).dump() + ")?.getAttribute('aria-checked')",
             [](const json& v) { return v == "true"; });
  shot(2, "tools-listed");

  // The built-in agent's provider.
  road::add_custom_provider(*this, service_, "Fake service", "sk-second-road-mcp", {"fake-large"});
  shot(3, "provider-saved");
  wt::press(*this, "Close", "[role=dialog][aria-label=\"Settings\"]");

  // A Claude Code turn calls the tool; the server's answer reaches the model, the step shows. While
  // the model is asked with the tool's result, Claude Code is still running: it reached the server
  // through Quorbelin's copy, and started no copy of its own.
  std::mutex mutex;
  std::optional<std::vector<std::string>> claude_copies;
  service_.on_request([&](const quorbelin::fake_model::Request& request) {
    if (!request.tool_result("toolu_echo")) return;
    auto copies = copies_under_claude_code();
    std::lock_guard lock(mutex);
    if (!claude_copies) claude_copies = std::move(copies);
  });
  wt::press(*this, "New task in " + name);
  wt::send_message(*this, "Echo through Claude Code please");
  wait_for_step("Claude Code heard the echo.", "Used echo");
  EXPECT_NE(result_of("toolu_echo").find("from-claude-code"), std::string::npos) << result_of("toolu_echo");
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(claude_copies.has_value());
    EXPECT_EQ(*claude_copies, std::vector<std::string>{}) << "Claude Code started the server itself";
  }
  service_.on_request([](const quorbelin::fake_model::Request&) {});
  shot(4, "claude-code-echo");

  // A built-in agent turn on the provider's model calls the same tool.
  wt::press(*this, "New task in " + name);
  road::choose_api_model(*this, "fake-large");
  wt::send_message(*this, "Echo through the built-in agent please");
  wait_for_step("The built-in agent heard the echo.", "Used echo");
  EXPECT_NE(result_of("call_echo").find("from-the-built-in-agent"), std::string::npos) << result_of("call_echo");
  shot(5, "built-in-agent-echo");
}

}  // namespace
}  // namespace mcp_road
