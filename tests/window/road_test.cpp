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
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fake/model_service.h"
#include "shell/webdriver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace quorbelin::webdriver;
using quorbelin::fake_model::Reply;
using quorbelin::fake_model::Service;
using quorbelin::fake_model::ToolCall;

constexpr auto kAgentWait = std::chrono::milliseconds(180s);

// Finds a control by its accessible name or its text and clicks it: "clicked", or why not.
constexpr const char* kClick = R"js(
const [name, within] = arguments;
const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
const root = within ? document.querySelector(within) : document;
if (!root) return 'no ' + within;
const all = [...root.querySelectorAll('button, [role=menuitem], [role=menuitemradio], [role=radio], [role=checkbox]')];
const el = all.find((e) => e.getAttribute('aria-label') === name) || all.find((e) => norm(e.textContent) === name)
  || all.find((e) => norm(e.textContent).startsWith(name));
if (!el) return 'no control ' + name;
if (el.disabled || el.getAttribute('aria-disabled') === 'true') return 'disabled ' + name;
el.click();
return 'clicked';
)js";

// Answers the approval bar with the way of allowing named `way` from its menu.
constexpr const char* kAllow = R"js(
const [way] = arguments;
const bar = document.querySelector('[aria-label="Approval request"]');
if (!bar) return 'no approval bar';
const menu = bar.querySelector('[role=menu]');
if (!menu) {
  const more = bar.querySelector('[aria-label="More ways to allow"]');
  // Without suggested rules there is no menu: the one way is the "Allow" button, which allows once.
  const allow = [...bar.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Allow');
  if (!more && way === 'Allow once' && allow) { allow.click(); return 'clicked'; }
  if (!more) return 'no menu';
  more.click();
  return 'menu opened';
}
const item = [...menu.querySelectorAll('[role=menuitem]')].find((b) => b.textContent.trim().startsWith(way));
if (!item) return 'no way ' + way + ' in ' + menu.textContent;
item.click();
return 'clicked';
)js";

// The processes whose working folder is `folder`.
std::vector<std::string> processes_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "cwd", ec) != folder) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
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
    answers_ = home_ / "dialog-answers.json";
    setenv("QUORBELIN_DIALOG_ANSWERS", answers_.c_str(), 1);
    // The engine takes this process's environment as the login environment.
    setenv("QUORBELIN_LOGIN_ENV", "1", 1);
    std::string path = (fs::path(QUORBELIN_AGENT_PROGRAMS) / ".bin").string() + ":/usr/local/bin:/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    project_ = home_ / "work" / "road-demo";
    fs::create_directories(project_);
    std::string git = "git -C '" + project_.string() + "' ";
    ASSERT_EQ(std::system((git + "init -q -b main && " + git + "-c user.name=T -c user.email=t@e commit -q --allow-empty -m start").c_str()), 0);
  }

  void claude_environment() {
    setenv("ANTHROPIC_BASE_URL", service_.url().c_str(), 1);
    setenv("ANTHROPIC_API_KEY", "fake-key-for-tests", 1);
    setenv("ANTHROPIC_MODEL", "claude-sonnet-4-5", 1);
    setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    setenv("DISABLE_AUTOUPDATER", "1", 1);
    // As root Claude Code refuses to run without being told it is in a sandbox.
    setenv("IS_SANDBOX", "1", 1);
    relaunch_driver();
  }

  // WebKitWebDriver hands its own environment to the program it starts.
  void relaunch_driver() {
    quit();
    ASSERT_TRUE(launch_driver());
  }

  void click(const std::string& name, const std::string& within = {}) {
    json within_arg = within.empty() ? json(nullptr) : json(within);
    wait_until_args(kClick, {name, within_arg}, [](const json& v) { return v == "clicked"; }, 60s);
  }

  json wait_until_args(const std::string& source, json args, std::function<bool(const json&)> done,
                       std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    json value;
    do {
      value = script(source, args);
      if (done(value)) return value;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    fail("gave up waiting: " + source + " with " + args.dump() + "; last value " + value.dump());
    return value;
  }

  // Waits until the page's visible text holds `text`.
  void wait_for_text(const std::string& text, std::chrono::milliseconds timeout = kAgentWait) {
    wait_until_args("return document.body.innerText.includes(arguments[0])", {text},
                    [](const json& v) { return v == true; }, timeout);
  }

  // Types `text` into the composer and sends it with Enter.
  void send(const std::string& text) {
    wait_until("return !!document.querySelector('.ProseMirror[contenteditable=true]')",
               [](const json& v) { return v == true; }, 60s);
    json editor = command("POST", "/element", {{"using", "css selector"}, {"value", ".ProseMirror"}});
    std::string id = editor.begin().value();
    command("POST", "/element/" + id + "/click", json::object());
    command("POST", "/element/" + id + "/value", {{"text", text}});
    command("POST", "/element/" + id + "/value", {{"text", "\xee\x80\x87"}});  // Enter (U+E007)
  }

  // A failed step keeps a picture of the window as it was and ends the road: the later steps
  // build on it.
  void fail(const std::string& message) override {
    WindowTest::fail(message);
    if (std::exchange(failing_, true)) return;
    try {
      keep_screenshot("road/failed.png");
    } catch (...) {
    }
    std::ofstream log(test_output_folder() / "road" / "failed-requests.jsonl");
    for (const auto& request : service_.requests()) log << request.to_json().dump() << "\n";
    try {
      json threads = page_call("list_threads");
      std::ofstream dump(test_output_folder() / "road" / "failed-threads.json");
      for (const json& thread : threads.value("ok", json::array()))
        dump << page_call("get_thread", {{"id", thread["id"]}}).dump(2) << "\n";
      std::ofstream(test_output_folder() / "road" / "failed-page.html")
          << script("return document.body.outerHTML").get<std::string>();
    } catch (...) {
    }
    std::error_code ec;
    fs::remove_all(test_output_folder() / "road" / "failed-logs", ec);
    fs::copy(home_ / ".local/state/quorbelin/logs", test_output_folder() / "road" / "failed-logs",
             fs::copy_options::recursive, ec);
    throw std::runtime_error("the road stops at the failed step");
  }

  void shot(const std::string& agent, int step, const std::string& what) {
    keep_screenshot("road/" + agent + "-" + std::to_string(step) + "-" + what + ".png");
  }

  Service service_;
  fs::path answers_, project_;
  bool failing_ = false;
};

TEST_F(RoadTest, ClaudeCode) {
  if (delegated_) return;
  fs::path claude = pinned("claude");
  if (access(claude.c_str(), X_OK) != 0)
    GTEST_SKIP() << "Claude Code is not installed in " << QUORBELIN_AGENT_PROGRAMS
                 << " (scripts/install-deps installs the pinned agent programs)";
  claude_environment();
  // The model's side: one shell call that makes a file, then text; a long slow reply; short replies.
  const std::string command_line = "echo made > road-file.txt";
  // Title requests (Claude Code's structured output) get a title.
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Road file"}}}));
  service_.rule({.contains = "Third message"}, Reply::say({"Third ", "reply."}));
  service_.rule({.contains = "Write a long story"}, [] {
    Reply slow;
    for (int i = 0; i < 600; ++i) slow.text.push_back("word" + std::to_string(i) + " ");
    slow.event_delay = 200ms;
    return slow;
  }(), true);
  service_.rule({.result_of = "toolu_road_1"}, Reply::say({"The file ", "is ", "made."}));
  Reply call = Reply::say({"I will make the file."});
  call.tool_calls.push_back(ToolCall{"toolu_road_1", "Bash", {{"command", command_line}, {"description", "Make the file"}}});
  service_.rule({.has_tools = true, .contains = "Make the road file"}, call, true);

  // 1. First launch: the setup finds Claude Code ready; it becomes the default agent.
  start(QUORBELIN_APP);
  click("Claude Code", "[aria-label=\"Default agent\"]");
  shot("claude", 1, "setup");
  click("Continue");
  click("Skip setup");

  // 2. "Open folder…" in the header adds the repository.
  std::ofstream(answers_) << json::array({project_.string()}).dump();
  click("Project: No project");
  click("Open folder…");
  wait_for_text(project_.filename().string(), 60s);
  shot("claude", 2, "project");

  // 3. and 4. A new supervised task asks for the change; the command waits for approval.
  click("New task in " + project_.filename().string());
  click("Access: Full access");
  click("Supervised");
  send("Make the road file please");
  wait_until("return !!document.querySelector('[aria-label=\"Approval request\"]')",
             [](const json& v) { return v == true; }, kAgentWait);
  wait_for_text(command_line, 60s);
  shot("claude", 3, "approval");
  EXPECT_FALSE(fs::exists(project_ / "road-file.txt")) << "the command ran before it was allowed";
  wait_until_args(kAllow, {"Allow once"}, [](const json& v) { return v == "clicked"; }, 30s);
  wait_for_text("The file is made.");
  EXPECT_TRUE(fs::exists(project_ / "road-file.txt"));
  shot("claude", 4, "reply");
  bool result_sent = false;
  for (const auto& request : service_.requests()) result_sent |= request.tool_result("toolu_road_1").has_value();
  EXPECT_TRUE(result_sent) << "no request carried the command's result";

  // 5. A long reply is stopped; nothing of its turn is left; the next message gets its reply.
  send("Write a long story");
  wait_for_text("word5 ");
  shot("claude", 5, "streaming");
  click("Stop");
  wait_for_text("You stopped after", 60s);
  shot("claude", 5, "stopped");
  // Claude Code takes a stop as an interrupt: the program stays as the chat's waiting agent and takes
  // the next message, but nothing of the stopped turn may still run under it.
  auto of_turn = [&] {
    std::vector<std::string> left;
    for (const std::string& process : processes_in(project_)) {
      std::string pid = process.substr(0, process.find(':'));
      std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
      std::string list((std::istreambuf_iterator<char>(children)), {});
      if (process.find("road-file") != std::string::npos || !list.empty()) left.push_back(process + " children " + list);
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

  // 6. After a restart the task is back with its messages, the done step and the replies.
  stop();
  start(QUORBELIN_APP);
  wait_for_text("Third reply.", 60s);
  for (const char* text : {"Make the road file please", "The file is made.", "You stopped after", "Write a long story"})
    wait_for_text(text, 30s);
  shot("claude", 6, "restored");
}

}  // namespace
