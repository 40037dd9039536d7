// The first minutes of a person's work, in the real window with a real agent program against the
// fake model service: set up, add a repository as the project, ask for a change and approve the
// command it needs, watch the reply stream in, stop a long reply, and find everything again after a
// restart. The window is driven through WebKitWebDriver on a virtual display; dialogs answer from
// the automation queue. Screenshots of every step are kept under test-output/road/.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agents/agent_run.h"
#include "fake/model_service.h"
#include "shell/thread_list.h"
#include "shell/webdriver.h"
#include "system/test_support.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace agent_testing = quorbelin::agent_testing;
namespace wt = quorbelin::window_testing;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace quorbelin::webdriver;
using quorbelin::fake_model::Reply;
using quorbelin::fake_model::Service;
using quorbelin::fake_model::ToolCall;

constexpr auto kAgentWait = std::chrono::milliseconds(180s);

// The processes whose working folder is `folder`.
std::vector<std::string> processes_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "cwd", ec) != folder) continue;
    std::string args = quorbelin::system::testing::read_file(entry.path() / "cmdline");
    std::replace(args.begin(), args.end(), '\0', ' ');
    found.push_back(pid + ": " + args);
  }
  return found;
}

class RoadTest : public WindowTest {
 protected:
  // The program the road drives, from the pinned test-only install.
  fs::path pinned(const std::string& name) { return fs::path(QUORBELIN_AGENT_PROGRAMS) / ".bin" / name; }

  void prepare_environment() override {
    // Codex cannot set up its sandbox for a home under /tmp: every road's home lies in the build's
    // test output instead (removed after the test like the first).
    fs::remove_all(home_);
    home_ = test_output_folder() / "road" / ("home-" + std::to_string(getpid()));
    use_home(home_);
    answers_ = home_ / "dialog-answers.json";
    wt::use_agent_environment(pinned(""), answers_);
    project_ = home_ / "work" / "road-demo";
    ASSERT_TRUE(wt::make_repository(project_));
  }

  // Claude Code against the fake service; it also makes the titles of OpenCode's chats.
  void claude_environment() { wt::use_claude_code(service_.url()); }

  // Codex set up and signed in as a person has it, its provider the fake service.
  void codex_environment() {
    fs::path codex_home = home_ / ".codex";
    auto prepared = agent_testing::prepare_codex_home(pinned("codex"), codex_home, service_);
    ASSERT_TRUE(prepared) << prepared.error();
    setenv("CODEX_HOME", codex_home.c_str(), 1);
    setenv("FAKE_KEY", agent_testing::kFakeKey, 1);
  }

  // OpenCode knows the fake service as the provider "fake" from its own configuration, and keeps
  // from reaching out for updates, plug-ins, model lists and language servers.
  void opencode_environment() {
    fs::create_directories(home_ / "config/opencode");
    std::ofstream(home_ / "config/opencode/opencode.json") << agent_testing::opencode_fake_config(service_).dump();
    agent_testing::set_opencode_offline();
  }

  // WebKitWebDriver hands its own environment to the program it starts.
  void relaunch_driver() {
    quit();
    ASSERT_TRUE(launch_driver());
  }

  void click(const std::string& name, const std::string& within = {}) {
    wt::press(*this, name, within);
  }

  // Waits until the page's visible text holds `text`.
  void wait_for_text(const std::string& text, std::chrono::milliseconds timeout = kAgentWait) {
    wt::wait_for_text(*this, text, timeout);
  }

  // Types `text` into the composer and sends it with Enter.
  void send(const std::string& text) { wt::send_message(*this, text); }

  // A failed step keeps a picture of the window as it was and ends the road: the later steps
  // build on it.
  void fail(const std::string& message) override {
    WindowTest::fail(message);
    if (std::exchange(failing_, true)) return;
    // Each road keeps its own failure: the roads run one after another into the same folder.
    const fs::path road = test_output_folder() / "road";
    const std::string failed = tag_ + "-failed";
    try {
      keep_screenshot("road/" + failed + ".png");
    } catch (...) {
    }
    // The files stay with the build; what the road got to is also printed, for a run whose build
    // folder is gone afterwards.
    std::ofstream log(road / (failed + "-requests.jsonl"));
    std::cout << "requests the model service had:\n";
    for (const auto& request : service_.requests()) {
      log << request.to_json().dump() << "\n";
      const std::string body = request.body.dump();
      std::cout << "  " << request.target << (request.unscripted ? " (unscripted)" : "")
                << (request.has_tools() ? " with tools" : "") << ", " << body.size() << " bytes"
                << (body.find("Write a long story") != std::string::npos ? ", asks for the long story" : "") << "\n";
    }
    try {
      json threads = quorbelin::testing::listed_threads(page_call("list_threads"));
      std::ofstream dump(road / (failed + "-threads.json"));
      for (const json& thread : threads.value("ok", json::array())) {
        json read = page_call("get_thread", {{"id", thread["id"]}});
        dump << read.dump(2) << "\n";
        std::cout << "messages of the chat:\n";
        for (const json& message : read["ok"].value("messages", json::array()))
          std::cout << "  " << message.value("role", "") << " " << message.value("status", "")
                    << (message.value("queued", false) ? " queued" : "") << ": "
                    << message.value("text", "").substr(0, 80) << "\n";
      }
      std::ofstream(road / (failed + "-page.html")) << script("return document.body.outerHTML").get<std::string>();
    } catch (...) {
    }
    std::error_code ec;
    fs::remove_all(road / (failed + "-logs"), ec);
    fs::copy(home_ / ".local/state/quorbelin/logs", road / (failed + "-logs"), fs::copy_options::recursive, ec);
    throw std::runtime_error("the road stops at the failed step");
  }

  void shot(const std::string& agent, int step, const std::string& what) {
    keep_screenshot("road/" + agent + "-" + std::to_string(step) + "-" + what + ".png");
  }

  // What differs between the agents on the road.
  struct Road {
    std::string agent;  // its name in the interface
    std::string tag;    // in the screenshots' names
    ToolCall call;      // the shell call that makes the file
    // OpenCode's run mode cannot ask: a supervised chat refuses the call instead.
    bool asks = true;
    bool stop_with_escape = false;  // double Escape, else the Stop button
    bool keeps_process = true;      // the program outlives a stopped turn
    // Codex's text is read from its completed message and OpenCode's run mode prints a text part
    // only once it is whole: nothing of a long reply shows until it is over, so a stop cannot wait
    // for its first words.
    bool streams_text = true;
  };

  // The six steps of the road for one agent, its environment set up.
  void walk(const Road& road);

  Service service_;
  fs::path answers_, project_;
  std::string tag_ = "road";  // the walked road's tag, for its failure's files
  bool failing_ = false;
};

void RoadTest::walk(const Road& road) {
  tag_ = road.tag;
  const std::string command_line = "echo made > road-file.txt";
  const std::string& call_id = road.call.id;
  // The model's side: one shell call that makes a file, then text; a long slow reply; short replies.
  // Title requests get a title: Claude Code asks for it as a structured-output tool call, Codex
  // as a reply in the requested JSON shape.
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.api = quorbelin::fake_model::Api::Messages, .contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Road file"}}}));
  service_.rule({.api = quorbelin::fake_model::Api::Responses, .contains = "Generate a title"},
                Reply::say({R"({"title":"Road file"})"}));
  service_.rule({.contains = "Third message"}, Reply::say({"Third ", "reply."}));
  // The long reply answers every turn request that asks for it, a retried one too; the third
  // message's request, which carries it in its history, meets its own rule first.
  service_.rule({.has_tools = true, .contains = "Write a long story"}, [] {
    Reply slow;
    for (int i = 0; i < 600; ++i) slow.text.push_back("word" + std::to_string(i) + " ");
    slow.event_delay = 200ms;
    return slow;
  }());
  // The model's answer to the command's result. OpenCode ends its run at the refusal, so its reply
  // ends with the text before the call.
  const std::string answer = road.asks ? "The file is made." : "I will make the file.";
  service_.rule({.result_of = call_id}, Reply::say({"The file ", "is ", "made."}));
  Reply call = Reply::say({"I will make the file."});
  call.tool_calls.push_back(road.call);
  service_.rule({.has_tools = true, .contains = "Make the road file"}, call, true);
  relaunch_driver();

  // 1. First launch: the setup finds the agent ready; it becomes the default agent.
  start(QUORBELIN_APP);
  wt::choose_default_agent(*this, road.agent, kAgentWait);
  shot(road.tag, 1, "setup");
  click("Continue");
  click("Skip setup");

  // 2. "Open folder…" in the header adds the repository.
  std::ofstream(answers_) << json::array({project_.string()}).dump();
  click("Project: No project");
  click("Open folder…");
  wait_for_text(project_.filename().string(), 60s);
  shot(road.tag, 2, "project");

  // 3. and 4. A new supervised task asks for the change.
  click("New task in " + project_.filename().string());
  click("Access: Full access");
  click("Supervised");
  send("Make the road file please");
  if (road.asks) {
    // The command waits for approval; allowed once, it runs and the reply goes on.
    wait_until("return !!document.querySelector('[aria-label=\"Approval request\"]')",
               [](const json& v) { return v == true; }, kAgentWait);
    wait_for_text(command_line, 60s);
    shot(road.tag, 3, "approval");
    EXPECT_FALSE(fs::exists(project_ / "road-file.txt")) << "the command ran before it was allowed";
    wt::allow_approval(*this, "Allow once");
    wait_for_text("The file is made.");
    shot(road.tag, 4, "reply");
    EXPECT_TRUE(fs::exists(project_ / "road-file.txt"));
  } else {
    // OpenCode's run mode has no way to ask the person: in a supervised chat the program refuses
    // the call the rules leave to the person, the step is stored failed and the reply opens with why.
    std::cout << "OpenCode in run mode cannot ask for approval: the supervised call is refused, "
                 "stored failed, and the reply says why\n";
    wait_for_text("OpenCode cannot ask you for approval in this mode");
    wait_for_text(answer);
    shot(road.tag, 3, "refused");
    EXPECT_FALSE(fs::exists(project_ / "road-file.txt")) << "a refused command ran";
  }
  // The reply's step as stored: done when allowed, failed when refused.
  json threads = quorbelin::testing::listed_threads(page_call("list_threads")).value("ok", json::array());
  ASSERT_EQ(threads.size(), 1u) << threads.dump();
  json read = page_call("get_thread", {{"id", threads[0]["id"]}});
  ASSERT_TRUE(read.contains("ok") && read["ok"].is_object()) << "get_thread answered " << read.dump();
  json thread = read["ok"];
  json step;
  for (const json& message : thread.value("messages", json::array()))
    for (const json& tool : message.value("tools", json::array()))
      if (tool.value("id", "") == call_id) step = tool;
  EXPECT_EQ(step.value("status", ""), road.asks ? "done" : "error") << thread.dump();
  std::optional<std::string> result;
  for (const auto& request : service_.requests())
    if (auto r = request.tool_result(call_id)) result = r;
  EXPECT_TRUE(result || !road.asks) << "no request carried the command's result";
  EXPECT_NE(step.value("output", "").find(road.asks ? "" : "rejected permission"), std::string::npos) << step.dump();

  // 5. A long reply is stopped; nothing of its turn is left; the next message gets its reply. It is
  // sent once the first reply's turn is over, as a person reading the reply would: a message sent
  // while the turn ends waits in the queue instead, which the engine's message tests cover.
  wait_until("return !document.querySelector('button[aria-label=\"Stop\"]')", [](const json& v) { return v == true; },
             60s);
  send("Write a long story");
  if (road.streams_text) {
    wait_for_text("word5 ");
  } else {
    // The model is streaming once the service has the turn's request; the Stop button shows
    // meanwhile (pressed below once it does).
    auto asked = [&] {
      for (const auto& request : service_.requests())
        if (request.has_tools() && request.body.dump().find("Write a long story") != std::string::npos) return true;
      return false;
    };
    for (auto deadline = std::chrono::steady_clock::now() + kAgentWait; !asked();) {
      if (std::chrono::steady_clock::now() > deadline) fail("the long reply's request never reached the service");
      std::this_thread::sleep_for(200ms);
    }
    wait_until("return !!document.querySelector('button[aria-label=\"Stop\"]')", [](const json& v) { return v == true; },
               60s);
  }
  shot(road.tag, 5, "streaming");
  if (road.stop_with_escape) {
    json editor = command("POST", "/element", {{"using", "css selector"}, {"value", ".ProseMirror"}});
    command("POST", "/element/" + editor.begin().value().get<std::string>() + "/value",
            {{"text", "\xee\x80\x8c\xee\x80\x8c"}});  // Escape (U+E00C) twice
  } else {
    click("Stop");
  }
  wait_for_text("You stopped after", 60s);
  shot(road.tag, 5, "stopped");
  // Claude Code and Codex take a stop as an interrupt: the program stays as the chat's waiting agent
  // and takes the next message, but nothing of the stopped turn may still run under it. OpenCode's
  // run mode is a process per turn: none may be left.
  auto command_of = [](const std::string& pid) {
    std::string args = quorbelin::system::testing::read_file("/proc/" + pid + "/cmdline");
    std::replace(args.begin(), args.end(), '\0', ' ');
    return args;
  };
  auto of_turn = [&] {
    std::vector<std::string> left;
    for (const std::string& process : processes_in(project_)) {
      std::string pid = process.substr(0, process.find(':'));
      if (process.find("road-file") != std::string::npos || (!road.keeps_process && process.find("opencode") != std::string::npos)) {
        left.push_back(process);
        continue;
      }
      // A program started through npm's wrapper runs as the wrapper's child: that one is the program.
      // The MCP proxy a kept agent started is the agent's own and ends with it.
      std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
      for (std::string child; children >> child;)
        if (std::string args = command_of(child);
            args.find("node_modules/") == std::string::npos && args.find(" --mcp-proxy ") == std::string::npos)
          left.push_back(process + " runs " + child + ": " + args);
    }
    return left;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !of_turn().empty();) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(of_turn(), std::vector<std::string>{});
  send("Third message");
  wait_for_text("Third reply.");

  // 6. After a restart the task is back with its messages, the step and the replies.
  stop();
  start(QUORBELIN_APP);
  wait_for_text("Third reply.", 60s);
  for (const std::string& text : {std::string("Make the road file please"), answer, std::string("You stopped after"),
                                  std::string("Write a long story")})
    wait_for_text(text, 60s);
  // A finished reply keeps its done steps folded under "Worked for …": opened, the done step is
  // there. A failed step stays in view, with nothing to open.
  if (road.asks) click("Worked for");
  wait_for_text(command_line, 60s);
  shot(road.tag, 6, "restored");
}

TEST_F(RoadTest, ClaudeCode) {
  if (delegated_) return;
  if (auto found = agent_testing::find_program(agent_testing::Program::Claude); !found) GTEST_SKIP() << found.error();
  claude_environment();
  walk({.agent = "Claude Code",
        .tag = "claude",
        .call = {"toolu_road_1", "Bash", {{"command", "echo made > road-file.txt"}, {"description", "Make the file"}}}});
}

TEST_F(RoadTest, Codex) {
  if (delegated_) return;
  if (auto found = agent_testing::find_program(agent_testing::Program::Codex); !found) GTEST_SKIP() << found.error();
  codex_environment();
  if (HasFatalFailure()) return;
  walk({.agent = "Codex",
        .tag = "codex",
        // A supervised chat runs Codex in a read-only sandbox: a model that means to write asks to
        // run the command outside it, as Codex's own tool description tells it to. Allowed without
        // that, the command still runs inside the sandbox and cannot write.
        .call = {"call_road_1", "exec_command",
                 {{"cmd", "echo made > road-file.txt"},
                  {"sandbox_permissions", "require_escalated"},
                  {"justification", "Make the road file?"}}},
        .stop_with_escape = true,
        .streams_text = false});
}

TEST_F(RoadTest, OpenCode) {
  if (delegated_) return;
  if (auto found = agent_testing::find_program(agent_testing::Program::OpenCode); !found) GTEST_SKIP() << found.error();
  // OpenCode has no title mode of its own: the engine asks Claude Code for the chat's title.
  claude_environment();
  opencode_environment();
  walk({.agent = "OpenCode",
        .tag = "opencode",
        .call = {"call_road_1", "bash", {{"command", "echo made > road-file.txt"}, {"description", "Make the file"}}},
        .asks = false,
        .keeps_process = false,
        .streams_text = false});
}

}  // namespace
