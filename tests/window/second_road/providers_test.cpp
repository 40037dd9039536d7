// The built-in agent from the settings to a checked reply, in the real window on a fresh home with no
// agent program installed: the person turns the project checks on for every task, adds a "Custom"
// API provider at the fake model service in the Providers page (its key kept in gnome-keyring on a
// bus of the test's own), opens a repository whose Makefile has a "check" target, starts a
// supervised task on the provider's model and asks for a change. The model (scripted) reads a file,
// runs a shell command that waits in the approval bar until it is allowed, and edits the file, which
// waits there too; the reply, its files card and its checks card show. Screenshots go to
// test-output/second-road/providers-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "window/second_road/providers_steps.h"
#include "window/second_road/road.h"
#include "window/window_steps.h"

// A namespace of this step group's own: the groups compile together, and each keeps its helpers.
namespace providers_road {
namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
namespace road = quorbelin::window_testing::second_road;
using namespace std::chrono_literals;
using quorbelin::fake_model::Api;
using quorbelin::fake_model::ModelList;
using quorbelin::fake_model::Reply;
using quorbelin::fake_model::Service;
using quorbelin::fake_model::ToolCall;
using quorbelin::webdriver::json;

constexpr auto kTurnWait = std::chrono::milliseconds(240s);
const std::string kKey = "sk-second-road-4711";
const std::string kCommand = "wc -l < greeting.txt > lines.txt && echo counted-the-lines";
const std::string kAnswer = "The greeting is tidied.";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The files under `folder` (the keyring's own folder left out) whose bytes hold `text`.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->is_directory() && it->path().filename() == "keyrings") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && read_file(it->path()).find(text) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

class SecondRoadProviders : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    auto keyring = road::start_keyring(home_, skip_);
    if (!keyring.keyring) return;
    keyring_ = std::move(keyring);
    answers_ = home_ / "dialog-answers.json";
    // No agent program on the search path: the built-in agent is the person's only agent.
    fs::create_directories(home_ / "no-programs");
    wt::use_agent_environment(home_ / "no-programs", answers_);
    project_ = home_ / "work" / "greeter";
    ASSERT_TRUE(wt::make_repository(project_));
    std::ofstream(project_ / "greeting.txt") << "hello\n";
    // The project's checks as the checks detection finds them: the Makefile's "check" target.
    std::ofstream(project_ / "Makefile") << "check:\n\t@grep -q world greeting.txt && echo greeting-checked\n";
    const std::string git = "git -C '" + project_.string() + "' ";
    ASSERT_EQ(std::system((git + "add -A && " + git + "-c user.name=T -c user.email=t@e commit -q -m files").c_str()), 0);
    service_.models(ModelList::ids({"fake-large", "fake-small"}));
  }

  void shot(int step, const std::string& what) {
    road::keep_step(*this, "providers", step, what);
  }

  void fail(const std::string& message) override {
    road::keep_failure(*this, service_, "providers");
    WindowTest::fail(message);
  }

  std::string text_of(const std::string& css) { return road::text_of(*this, css); }

  Service service_;
  road::KeyringOnBus keyring_;
  std::string skip_;
  fs::path answers_, project_;
};

TEST_F(SecondRoadProviders, AnApiProviderRunsACheckedTaskWithTheBuiltInAgent) {
  if (delegated_) return;
  if (!skip_.empty()) GTEST_SKIP() << skip_;

  // The model's side. A request's body holds the whole conversation, so the later steps' rules come
  // first; the chat's title is asked for without tools.
  service_.rule({.api = Api::Chat, .result_of = "call_edit"}, Reply::say({"The greeting ", "is tidied."}));
  service_.rule({.api = Api::Chat, .result_of = "call_bash"},
                Reply::call(ToolCall{"call_edit", "edit_file",
                                     {{"path", "greeting.txt"}, {"old_string", "hello"}, {"new_string", "hello, world"}}}));
  service_.rule({.api = Api::Chat, .result_of = "call_read"},
                Reply::call(ToolCall{"call_bash", "bash", {{"command", kCommand}}}));
  Reply read = Reply::say({"Reading the greeting first."});
  read.tool_calls.push_back(ToolCall{"call_read", "read_file", {{"path", "greeting.txt"}}});
  service_.rule({.api = Api::Chat, .has_tools = true, .contains = "Tidy the greeting"}, read, true);
  service_.rule({.api = Api::Chat, .has_tools = false}, Reply::say({R"({"title":"Tidy greeting"})"}));

  // First launch with no agent program: the person skips the set-up and opens the settings.
  start(QUORBELIN_EXECUTABLE);
  wt::press(*this, "Skip setup");
  wt::press(*this, "Settings");

  // Checks after every task, for every project that has not chosen for itself.
  wt::press(*this, "Projects", "nav[aria-label=\"Settings sections\"]");
  const std::string every_task = "[role=switch][aria-label=\"Run checks after every task\"]";
  wt::click_when_shown(*this, every_task);
  wait_until("return document.querySelector(" + json(every_task).dump() + ")?.getAttribute('aria-checked')",
             [](const json& v) { return v == "true"; });
  shot(1, "checks-on");

  // The provider at the fake service, its key typed once and kept in the keychain.
  road::add_custom_provider(*this, service_, "Fake service", kKey, {"fake-large", "fake-small"});
  json kept = script(R"(const fields = [...document.querySelectorAll('input, textarea')].map((f) => f.value);
                        return [document.documentElement.outerHTML, ...fields].join('\n').includes(arguments[0]);)",
                     {kKey});
  EXPECT_EQ(kept, false) << "the typed key is still in the page";
  // The keychain holds it: no file of the application's own, its database included, does.
  for (const char* folder : {"config", "data"})
    EXPECT_EQ(files_holding(home_ / folder, kKey), std::vector<std::string>{}) << "the key is written in plain text";
  shot(2, "provider-saved");
  wt::press(*this, "Close", "[role=dialog][aria-label=\"Settings\"]");

  // The repository through "Open folder…", a supervised task on the provider's larger model.
  std::ofstream(answers_) << json::array({project_.string()}).dump();
  wt::press(*this, "Project: No project");
  wt::press(*this, "Open folder…");
  const std::string name = project_.filename().string();
  wt::wait_for_text(*this, name, 60s);
  wt::press(*this, "New task in " + name);
  wt::press(*this, "Access: Full access");
  wt::press(*this, "Supervised");
  road::choose_api_model(*this, "fake-large");
  shot(3, "model-chosen");

  // The file is read without asking; the command waits in the approval bar and has not run.
  wt::send_message(*this, "Tidy the greeting please");
  const std::string bar = "[aria-label=\"Approval request\"]";
  wait_until("return document.querySelector(" + json(bar).dump() + ")?.innerText ?? ''",
             [&](const json& v) { return v.is_string() && v.get<std::string>().find(kCommand) != std::string::npos; },
             kTurnWait);
  EXPECT_NE(text_of(bar).find("Run a command"), std::string::npos) << text_of(bar);
  EXPECT_FALSE(fs::exists(project_ / "lines.txt")) << "the command ran before it was allowed";
  auto read_result = [&]() -> std::string {
    for (const auto& request : service_.requests())
      if (auto result = request.tool_result("call_read")) return *result;
    return "";
  }();
  EXPECT_NE(read_result.find("hello"), std::string::npos) << "the read's result: " << read_result;
  shot(4, "command-asked");

  // Allowed once, it runs; the edit asks next and has not been made.
  wt::allow_approval(*this, "Allow once");
  wait_until("return document.querySelector(" + json(bar).dump() + ")?.innerText ?? ''",
             [](const json& v) { return v.is_string() && v.get<std::string>().find("Edit a file") != std::string::npos; },
             kTurnWait);
  EXPECT_NE(text_of(bar).find("greeting.txt"), std::string::npos) << text_of(bar);
  EXPECT_TRUE(fs::exists(project_ / "lines.txt"));
  EXPECT_EQ(read_file(project_ / "greeting.txt"), "hello\n");
  shot(5, "edit-asked");
  wt::allow_approval(*this, "Allow once");

  // The reply, the files it changed, and the project's checks run after it.
  wt::wait_for_text(*this, kAnswer, kTurnWait);
  EXPECT_EQ(read_file(project_ / "greeting.txt"), "hello, world\n");
  std::string bash_result;
  for (const auto& request : service_.requests())
    if (auto result = request.tool_result("call_bash")) bash_result = *result;
  EXPECT_NE(bash_result.find("counted-the-lines"), std::string::npos) << bash_result;
  const std::string files = "[aria-label=\"Files from this reply\"]";
  wait_until("return document.querySelector(" + json(files).dump() + ")?.innerText ?? ''",
             [](const json& v) {
               const std::string text = v.is_string() ? v.get<std::string>() : "";
               return text.find("greeting.txt") != std::string::npos && text.find("lines.txt") != std::string::npos;
             },
             120s);
  const std::string card = "[data-testid=\"checks-card\"]";
  json checks = wait_until("return document.querySelector(" + json(card).dump() + ")?.innerText ?? ''",
                           [](const json& v) { return v.is_string() && v.get<std::string>().find("Checks passed") != std::string::npos; },
                           kTurnWait);
  EXPECT_NE(checks.get<std::string>().find("make check"), std::string::npos) << checks.dump();
  shot(6, "reply-files-checks");

  // The steps of the reply, folded under "Worked for …", show the read, the command and the edit.
  json steps = wait_until(R"(const fold = [...document.querySelectorAll('button')]
                                 .find((b) => (b.getAttribute('aria-label') || '').startsWith('Worked'));
                               if (!fold) return '';
                               if (!fold.getAttribute('aria-label').includes('Hide steps')) { fold.click(); return ''; }
                               return document.body.innerText;)",
                          [&](const json& v) {
                            const std::string text = v.is_string() ? v.get<std::string>() : "";
                            return text.find(kCommand) != std::string::npos && text.find("greeting.txt") != std::string::npos;
                          });
  EXPECT_NE(steps.get<std::string>().find("Reading the greeting first."), std::string::npos);
  shot(7, "steps");
}

}  // namespace
}  // namespace providers_road
