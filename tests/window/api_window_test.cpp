// The built-in agent in the real window against the fake model service: a provider saved before the
// window starts, a new task on its model chosen in the composer's pickers, a shell command the model
// asks for, approved once in the approval bar and run by the application's own job runner, the
// reply with its step, the agent's own "/compact" offered in the composer, and a second message that
// goes on with the same session. Screenshots are kept under test-output/api-window/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "fake/model_service.h"
#include "provider/api/config.h"
#include "shell/thread_list.h"
#include "shell/webdriver.h"
#include "system/dirs.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
namespace api_config = quorbelin::provider::api::config;
using namespace std::chrono_literals;
using quorbelin::fake_model::Api;
using quorbelin::fake_model::Reply;
using quorbelin::fake_model::Service;
using quorbelin::fake_model::ToolCall;
using quorbelin::webdriver::json;

constexpr auto kTurnWait = std::chrono::milliseconds(180s);
const std::string kCommand = "echo made > api-file.txt && echo wrote-the-file";
const std::string kCallId = "call_api_1";

class ApiWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    answers_ = home_ / "dialog-answers.json";
    // No agent program on the search path: the built-in agent is the only one.
    fs::create_directories(home_ / "no-programs");
    wt::use_agent_environment(home_ / "no-programs", answers_);
    project_ = home_ / "work" / "api-demo";
    ASSERT_TRUE(wt::make_repository(project_));
    // The provider, saved the way the window's "save_api_provider" saves it, into the folders the
    // application will use under this home.
    auto dirs = quorbelin::system::dirs::Dirs::make(home_ / "config", home_ / "data", home_ / "cache");
    quorbelin::system::dirs::init(dirs);
    api_config::DIR.set(dirs.config);
    api_config::ApiProvider fake;
    fake.name = "Fake service";
    fake.base_url = service_.url() + "/v1";
    fake.models = {{.id = "fake-coder"}};
    auto saved = api_config::save(fake, api_config::SetKey{"sk-fake-for-tests"});
    ASSERT_TRUE(saved) << saved.error();
  }

  void shot(int step, const std::string& what) {
    keep_screenshot("api-window/" + std::to_string(step) + "-" + what + ".png");
  }

  // The only chat's record as the engine holds it.
  json the_thread() {
    json listed = quorbelin::testing::listed_threads(page_call("list_threads")).value("ok", json::array());
    if (listed.size() != 1) return json::object();
    return page_call("get_thread", {{"id", listed[0]["id"]}}).value("ok", json::object());
  }

  // A failed step prints what the model service was asked, for a run whose screenshots are gone.
  void fail(const std::string& message) override {
    std::cout << "requests the model service had:\n";
    for (const auto& request : service_.requests())
      std::cout << "  " << request.target << (request.unscripted ? " (unscripted)" : "")
                << (request.has_tools() ? " with tools" : "") << ": " << request.body.dump().substr(0, 400) << "\n";
    try {
      keep_screenshot("api-window/failed.png");
    } catch (...) {
    }
    WindowTest::fail(message);
  }

  Service service_;
  fs::path answers_, project_;
};

TEST_F(ApiWindow, ACommandIsApprovedRunAndTheSessionGoesOn) {
  if (delegated_) return;
  // The model's side. A request's body holds the whole conversation, so the later steps' rules come
  // first; the chat's title is asked for without tools.
  service_.rule({.api = Api::Chat, .has_tools = true, .contains = "Second question"}, Reply::say({"Second ", "reply."}));
  service_.rule({.api = Api::Chat, .result_of = kCallId}, Reply::say({"The file ", "is made."}));
  Reply call = Reply::say({"I will make the file."});
  call.tool_calls.push_back(ToolCall{kCallId, "bash", {{"command", kCommand}}});
  service_.rule({.api = Api::Chat, .has_tools = true, .contains = "Make the api file"}, call, true);
  service_.rule({.api = Api::Chat, .has_tools = false}, Reply::say({R"({"title":"Api file"})"}));

  // First launch: no agent program is installed, so the person skips the set-up; the built-in agent
  // is their agent. The settings page that turns it on is not part of this road: its agent list is
  // set through the same settings command, and the application started again to read it.
  start(QUORBELIN_EXECUTABLE);
  wt::press(*this, "Skip setup");
  wait_until(R"(return [...document.querySelectorAll('button')].some((b) => b.getAttribute('aria-label') === 'Project: No project');)",
             [](const json& v) { return v == true; });
  json settings = page_call("get_settings").value("ok", json::object());
  ASSERT_TRUE(settings.value("onboarded", false)) << settings.dump();
  settings["agents"] = json::array({"api"});
  ASSERT_TRUE(page_call("save_settings", {{"settings", settings}}).contains("ok"));
  stop();
  start(QUORBELIN_EXECUTABLE);

  // The repository comes in through "Open folder…"; a new supervised task on the fake's model.
  std::ofstream(answers_) << json::array({project_.string()}).dump();
  wt::press(*this, "Project: No project");
  wt::press(*this, "Open folder…");
  const std::string name = project_.filename().string();
  wt::wait_for_text(*this, name, 60s);
  wt::press(*this, "New task in " + name);
  wt::press(*this, "Access: Full access");
  wt::press(*this, "Supervised");
  wait_until("return [...document.querySelectorAll('button')].some((b) => (b.getAttribute('aria-label') || '').startsWith('Choose model'))",
             [](const json& v) { return v == true; });
  script("[...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || '').startsWith('Choose model')).click(); return true;");
  wt::press(*this, "API", "[role=dialog][aria-label=\"Choose model\"]");
  wait_until(R"(const row = [...document.querySelectorAll('[aria-label="Choose model"] [role=option]')]
                   .find((r) => r.querySelector('.font-medium')?.textContent.trim() === 'fake-coder');
               if (!row) return false;
               row.click();
               return true;)",
             [](const json& v) { return v == true; });
  wait_until("return !!document.querySelector('button[aria-label=\"Choose model: fake-coder\"]')",
             [](const json& v) { return v == true; });
  shot(1, "model-chosen");

  // The model asks for the command: the approval bar shows it, and nothing ran yet.
  wt::send_message(*this, "Make the api file please");
  wait_until("return !!document.querySelector('[aria-label=\"Approval request\"]')", [](const json& v) { return v == true; },
             kTurnWait);
  wt::wait_for_text(*this, kCommand, 60s);
  wt::wait_for_text(*this, "Run a command", 60s);
  EXPECT_FALSE(fs::exists(project_ / "api-file.txt")) << "the command ran before it was allowed";
  shot(2, "approval");

  // Allowed once, the application runs it; its output goes back to the model, whose answer shows.
  wt::allow_approval(*this, "Allow once");
  wt::wait_for_text(*this, "The file is made.", kTurnWait);
  EXPECT_TRUE(fs::exists(project_ / "api-file.txt"));
  std::optional<std::string> result;
  for (const auto& request : service_.requests())
    if (auto r = request.tool_result(kCallId)) result = r;
  ASSERT_TRUE(result) << "no request carried the command's result";
  EXPECT_NE(result->find("wrote-the-file"), std::string::npos) << *result;
  wait_until("return !document.querySelector('button[aria-label=\"Stop\"]')", [](const json& v) { return v == true; },
             60s);
  // A finished reply folds its done steps under "Worked for …".
  // A finished reply folds its done steps under "Worked for …": opened, the shell step shows its
  // command after the text that came before it.
  wait_until("const command = " + json(kCommand).dump() + R"(;
                const fold = [...document.querySelectorAll('button')]
                  .find((b) => (b.getAttribute('aria-label') || '').startsWith('Worked'));
                if (!fold) return false;
                if (!fold.getAttribute('aria-label').includes('Hide steps')) { fold.click(); return false; }
                const shown = document.body.innerText;
                const before = shown.indexOf('I will make the file.');
                return before >= 0 && shown.indexOf(command, before) > before;)",
             [](const json& v) { return v == true; });
  json thread = the_thread();
  json step;
  for (const json& message : thread.value("messages", json::array()))
    for (const json& tool : message.value("tools", json::array()))
      if (tool.value("id", "") == kCallId) step = tool;
  EXPECT_EQ(step.value("name", ""), "Bash") << thread.dump();
  EXPECT_EQ(step.value("status", ""), "done") << step.dump();
  const std::string session = thread.value("sessionId", "");
  EXPECT_FALSE(session.empty()) << thread.dump();
  shot(3, "reply");

  // The agent's own "/compact" reached the chat's commands, and the composer offers it.
  json commands = thread.value("slashCommands", json::array());
  EXPECT_NE(commands.dump().find(R"("name":"compact")"), std::string::npos) << commands.dump();
  wt::type_into(*this, ".ProseMirror", "/comp");
  wt::wait_for_text(*this, "/compact", 60s);
  shot(4, "compact-offered");
  json editor = command("POST", "/element", {{"using", "css selector"}, {"value", ".ProseMirror"}});
  command("POST", "/element/" + editor.begin().value().get<std::string>() + "/clear", json::object());

  // The second message goes on with the same session: the model sees the first exchange.
  const size_t before = service_.requests().size();
  wt::send_message(*this, "Second question");
  wt::wait_for_text(*this, "Second reply.", kTurnWait);
  const auto requests = service_.requests();
  std::optional<quorbelin::fake_model::Request> second;
  for (size_t i = before; i < requests.size(); ++i)
    if (requests[i].has_tools() && requests[i].body.dump().find("Second question") != std::string::npos) second = requests[i];
  ASSERT_TRUE(second) << "the second message never reached the model service";
  const std::string sent = second->body.dump();
  for (const std::string& earlier : {std::string("Make the api file please"), std::string("The file is made."),
                                     std::string("wrote-the-file")})
    EXPECT_NE(sent.find(earlier), std::string::npos) << "the second request lacks " << earlier;
  EXPECT_EQ(the_thread().value("sessionId", ""), session) << "the session changed";
  shot(5, "resumed");
}

}  // namespace
