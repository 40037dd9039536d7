// A scheduled task as a person meets it in the real window, with the pinned Claude Code against the
// fake model service: a daily task created in the Scheduled page for the next minutes, in the
// project; the person turns away (the window closed into the tray); the application's wall clock is
// moved past the task's time; the task's chat runs its prompt in the project, and a "Task complete"
// notification with the task's name reaches the notification server on the test's session bus. The
// tray brings the window back with the chat in the sidebar and its reply. Screenshots go to
// test-output/second-road/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fake/model_service.h"
#include "shell/testing/desktop_services.h"
#include "shell/webdriver.h"
#include "system/test_support.h"
#include "window/claude_window.h"
#include "window/window_steps.h"
#include "window/second_road/road.h"

// Last: Xlib's macros (Status, None, Bool) would rename what the headers above declare.
#include "window/main_window.h"

// A namespace of this step group's own: the groups compile together, and each keeps its helpers.
namespace schedules_road {
namespace {

namespace fs = std::filesystem;
namespace desktop = quorbelin::desktop::shell::testing;
namespace wt = quorbelin::window_testing;
namespace road = quorbelin::window_testing::second_road;
using quorbelin::system::testing::eventually;
using namespace std::chrono_literals;
using quorbelin::fake_model::Reply;
using quorbelin::webdriver::json;

constexpr const char* kTaskName = "Morning summary";
constexpr const char* kPrompt = "Summarise what changed in the project";

// The local time of day `ahead` from now, as HH:MM.
std::string local_time_in(std::chrono::minutes ahead) {
  std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm local{};
  localtime_r(&at, &local);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

class SecondRoadSchedules : public wt::ClaudeCodeWindowTest {
 protected:
  SecondRoadSchedules() : ClaudeCodeWindowTest("schedules-demo") {}

  void prepare_environment() override {
    ClaudeCodeWindowTest::prepare_environment();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    // A desktop with a tray (so that closing the window hides it) and a notification server.
    watcher_ = std::make_unique<desktop::StatusNotifierWatcher>(bus, true);
    notifications_ = std::make_unique<desktop::NotificationServer>(bus);
    wall_shift_ = home_ / "wall-shift";
    // The application adds the milliseconds this file holds to its wall time.
    setenv("QUORBELIN_TEST_WALL_SHIFT", wall_shift_.c_str(), 1);
  }

  void shot(int step, const std::string& name) {
    if (wt::main_window_shown())
      async_script("const done = arguments[arguments.length - 1];"
                   "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    road::keep_step(*this, "schedules", step, name);
  }

  // Sets a form control of the task editor (labelled `label`) as picking or typing in it does.
  void set_field(const std::string& label, const std::string& value) {
    json set = script(R"(
        const [label, value] = arguments;
        const field = document.querySelector(`[aria-label="Task editor"] [aria-label="${label}"]`);
        if (!field) return 'no field ' + label;
        const prototype = Object.getPrototypeOf(field);
        Object.getOwnPropertyDescriptor(prototype, 'value').set.call(field, value);
        field.dispatchEvent(new Event(field.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
        return field.value === value ? 'set' : 'refused ' + field.value;)",
                      {label, value});
    ASSERT_EQ(set, "set") << label;
  }

  // Clicks the entry `label` of the tray's menu, as a desktop's panel does.
  void choose_in_tray(const std::string& label) {
    ASSERT_TRUE(eventually([&] { return !watcher_->items().empty(); }, 60s)) << "the tray's item never registered";
    EXPECT_TRUE(desktop::choose_in_menu(watcher_->items()[0], label)) << "no " << label << " in the tray's menu";
  }

  std::string requests_text() {
    std::string all;
    for (const auto& request : service_.requests()) all += request.text + "\n";
    return all;
  }

  std::unique_ptr<desktop::StatusNotifierWatcher> watcher_;
  std::unique_ptr<desktop::NotificationServer> notifications_;
  fs::path wall_shift_;
};

TEST_F(SecondRoadSchedules, ATaskDueInAMinuteRunsInItsProjectAndNotifies) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Project summary"}}}));
  service_.rule({.has_tools = true}, Reply::say({"Two files ", "changed since yesterday."}));

  start(QUORBELIN_EXECUTABLE);
  const std::string project = open_project();
  shot(1, "project");

  // The Scheduled page: a daily task at a time a minute or two ahead, in the project.
  wt::press(*this, "Settings");
  wt::press(*this, "Scheduled", "[aria-label=\"Settings sections\"]");
  wt::press(*this, "New task", "[data-settings-page=\"scheduled\"]");
  wt::type_into(*this, "[aria-label=\"Task editor\"] [aria-label=\"Name\"]", kTaskName);
  wt::type_into(*this, "[aria-label=\"Task editor\"] [aria-label=\"Prompt\"]", kPrompt);
  // Two minutes on the clock's face: the task is due within one to two minutes.
  const std::string at = local_time_in(2min);
  set_field("Time of day", at);
  json project_id = script(R"(
      const select = document.querySelector('[aria-label="Task editor"] [aria-label="Project"]');
      return [...select.options].find((o) => o.textContent === arguments[0])?.value ?? null;)",
                           {project});
  ASSERT_TRUE(project_id.is_string()) << "the project is not offered";
  set_field("Project", project_id);
  set_field("Agent", "claude");
  shot(2, "task-editor");
  wt::press(*this, "Save task", "[aria-label=\"Task editor\"]");
  const std::string card = std::string("[data-settings-page=\"scheduled\"] [role=group][aria-label=\"") + kTaskName + "\"]";
  json shown = wait_until("return document.querySelector(" + json(card).dump() + ")?.innerText ?? ''",
                          [](const json& v) { return v.get<std::string>().find("Next") != std::string::npos; });
  EXPECT_NE(shown.get<std::string>().find(at), std::string::npos) << shown;
  EXPECT_NE(shown.get<std::string>().find(project), std::string::npos) << shown;
  shot(3, "task-saved");
  wt::press(*this, "Close", "[role=dialog]");

  // The person turns away: the window goes into the tray.
  ASSERT_TRUE(eventually([&] { return !watcher_->items().empty(); }, 60s)) << "the tray's item never registered";
  ASSERT_TRUE(wt::close_main_window());
  ASSERT_TRUE(eventually([] { return !wt::main_window_shown(); }, 60s, 200ms)) << "the close did not hide the window";
  EXPECT_TRUE(notifications_->notices().empty());

  // Three minutes later on the application's clock the task is due; the loop starts it on its next
  // pass, and the end of its turn is told on the desktop.
  std::ofstream(wall_shift_) << 3 * 60 * 1000;
  ASSERT_TRUE(eventually([&] { return !notifications_->notices().empty(); }, 5min))
      << "no notification; the model was sent:\n" << requests_text();
  auto notices = notifications_->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].summary, "Task complete");
  EXPECT_EQ(notices[0].body, kTaskName);
  EXPECT_EQ(notices[0].app, "Quorbelin");
  // The prompt went to the agent working in the project's folder.
  const std::string sent = requests_text();
  EXPECT_NE(sent.find(kPrompt), std::string::npos);
  EXPECT_NE(sent.find(fs::canonical(project_).string()), std::string::npos) << "the agent did not work in the project";

  // Back at the window: the task's chat under the project, its reply, and the task's run.
  choose_in_tray("Show Quorbelin");
  ASSERT_TRUE(eventually(wt::main_window_shown, 60s, 200ms)) << "\"Show Quorbelin\" did not show the window";
  shot(4, "back");
  // The project's row opens to show its chats, as a person opens it.
  wait_until(R"(
      const rows = [...document.querySelectorAll('[role="tree"] [role="treeitem"]')];
      if (rows.some((r) => r.dataset.threadId && r.querySelector('.tree-fade')?.textContent.trim() === )" +
                 json(kTaskName).dump() + R"()) return true;
      const project = rows.find((r) => r.dataset.projectId && r.getAttribute('aria-expanded') === 'false');
      if (project) project.click();
      return false;)",
             [](const json& v) { return v == true; });
  json tree = wt::tree_rows(*this);
  std::string under;
  for (const auto& row : tree) {
    if (row["project"].is_string()) under = row["project"];
    if (row["thread"] == kTaskName) break;
  }
  EXPECT_EQ(under, project) << tree.dump();
  wait_until("const title = " + json(kTaskName).dump() + R"(;
      const row = [...document.querySelectorAll('[role="tree"] [role="treeitem"][data-thread-id]')]
        .find((r) => r.querySelector('.tree-fade')?.textContent.trim() === title);
      if (!row) return false;
      if (row.getAttribute('aria-current') !== 'page') row.click();
      return row.getAttribute('aria-current') === 'page';)",
             [](const json& v) { return v == true; });
  wt::wait_for_text(*this, "Two files changed since yesterday.");
  wt::wait_for_text(*this, kPrompt);
  shot(5, "task-chat");

  wt::press(*this, "Settings");
  wt::press(*this, "Scheduled", "[aria-label=\"Settings sections\"]");
  json ran = wait_until("return document.querySelector(" + json(card).dump() + ")?.innerText ?? ''",
                        [](const json& v) { return v.get<std::string>().find("recent run") != std::string::npos; });
  EXPECT_NE(ran.get<std::string>().find("Ran "), std::string::npos) << ran;
  EXPECT_NE(ran.get<std::string>().find("1 recent run"), std::string::npos) << ran;
  shot(6, "task-ran");
}

}  // namespace
}  // namespace schedules_road
