// The settings dialog in the real window on a fresh home: the first launch leaves the setup with
// "Skip setup", Ctrl+, opens the dialog on General and Light is chosen; "make" is allowed everywhere;
// a project is removed after the native question (answered OK from the dialog queue) and its tasks
// leave the sidebar; a daily task is scheduled; the window log goes to Debug, "Export…" writes the zip
// to the path the save dialog gave and "Open" hands the log folder to `xdg-open`. After a restart the
// theme, the rule, the task and the level are back. Screenshots go to test-output/settings-window/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "logging/test_support.h"
#include "shell/webdriver.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using quorbelin::webdriver::json;
using namespace std::chrono_literals;

constexpr const char* kDialog = "[role=\"dialog\"][aria-label=\"Settings\"]";

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SettingsWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    for (const char* name : {"shop-api", "notes"}) ASSERT_TRUE(wt::make_repository(home_ / "code" / name));
    answers_ = home_ / "dialog-answers.json";
    setenv("QUORBELIN_DIALOG_ANSWERS", answers_.c_str(), 1);
    // The logs live under the state folder; the test's home holds it whatever the machine sets.
    setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    logs_ = home_ / "state" / "quorbelin" / "logs";
    // A stand-in `xdg-open` first on the search path writes down what it was asked to open. The
    // engine takes this process's environment as the login environment it runs programs in.
    fs::path programs = home_ / "programs";
    fs::create_directories(programs);
    opened_ = home_ / "opened.txt";
    std::ofstream(programs / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened_.string() << "'\n";
    fs::permissions(programs / "xdg-open", fs::perms::owner_all);
    std::string path = programs.string() + ":/usr/local/bin:/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    setenv("QUORBELIN_LOGIN_ENV", "1", 1);
  }

  // The answers the shell's next dialogs take, in order.
  void answer_dialogs(const json& answers) { std::ofstream(answers_) << answers.dump(); }

  // Keeps a picture once the transitions have ended: a frame taken mid-way shows the step before.
  void shot(const std::string& name) {
    wait_until("return document.getAnimations().every((a) => a.playState !== 'running' || "
               "a.effect?.getComputedTiming().iterations === Infinity)",
               [](const json& v) { return v == true; });
    keep_screenshot("settings-window/" + name + ".png");
  }

  void wait_for_tree() {
    wait_until("return document.querySelector('[role=\"tree\"]') !== null", [](const json& v) { return v == true; });
  }

  json project_names() {
    return script("return [...document.querySelectorAll('[data-project-id]')].map((r) => r.textContent.trim())");
  }

  // A new task in the project `name` from its row's button; the new task's id (it is the open one).
  std::string new_task(const std::string& name) {
    const char* open = "return document.querySelector('[data-thread-id][aria-current=\"page\"]')?.dataset.threadId ?? ''";
    int before = script("return document.querySelectorAll('[data-thread-id]').length").get<int>();
    json was_open = script(open);
    wt::click(*this, "button", "New task in " + name);
    wait_until("return document.querySelectorAll('[data-thread-id]').length",
               [before](const json& v) { return v == before + 1; });
    return wait_until(open, [&](const json& v) { return v != "" && v != was_open; }).get<std::string>();
  }

  bool thread_shown(const std::string& id) {
    return script("return document.querySelector('[data-thread-id=\"' + arguments[0] + '\"]') !== null", {id}) == true;
  }

  // Ctrl+, as a person presses it, wherever the focus is: the dialog opens on General.
  void open_settings_by_key() {
    wt::press_chord(*this, {wt::kControlKey, ","});
    wait_until(std::string("return document.querySelector('") + kDialog + " h2')?.textContent ?? ''",
               [](const json& v) { return v == "General"; });
  }

  void open_section(const std::string& name) {
    wt::press(*this, name, "nav[aria-label=\"Settings sections\"]");
    wait_until(std::string("return document.querySelector('") + kDialog + " h2')?.textContent ?? ''",
               [&](const json& v) { return v == name; });
  }

  // The settings record as the engine holds it.
  json settings() { return page_call("get_settings").value("ok", json::object()); }

  // The command rules of the Everywhere scope whose pattern is `pattern`.
  json everywhere_rules(const json& held, const std::string& pattern) {
    json found = json::array();
    for (const json& rule : held.value("permissions", json::object())
                                .value("everywhere", json::object())
                                .value("rules", json::array()))
      if (rule.value("pattern", "") == pattern) found.push_back(rule);
    return found;
  }

  // On the Permissions page: the effect checked in the row of the rule `pattern`, drawn once the
  // page is scrolled to the end of the list, where a new rule goes.
  json effect_shown(const std::string& pattern) {
    return wait_until(R"(
        const page = document.querySelector('[data-settings-page="permissions"]');
        if (!page) return 'no page';
        page.scrollTop = page.scrollHeight;
        const row = [...page.querySelectorAll('[data-rule-id]')].find((r) => r.querySelector('input')?.value === )" +
                          json(pattern).dump() + R"();
        if (!row) return 'no row';
        return row.querySelector('[role=radio][aria-checked="true"]')?.textContent ?? 'none';)",
                      [](const json& v) { return v != "no page" && v != "no row"; });
  }

  // The card of the scheduled task `name` on the Scheduled page, as its text.
  json task_card(const std::string& name) {
    return wait_until("return document.querySelector('[data-settings-page=\"scheduled\"] [role=group][aria-label=" +
                          json(name).dump() + "]')?.innerText ?? ''",
                      [](const json& v) { return v != ""; });
  }

  json window_level_label() {
    return script("return document.querySelector('[aria-label^=\"Window log level\"]')?.getAttribute('aria-label') ?? ''");
  }

  fs::path answers_, logs_, opened_;
};

TEST_F(SettingsWindow, PagesChangeTheSettingsAndAllIsBackAfterARestart) {
  if (delegated_) return;
  const std::string shop = (home_ / "code" / "shop-api").string(), notes = (home_ / "code" / "notes").string();
  answer_dialogs(json::array({json::array({shop}), json::array({notes})}));
  start(QUORBELIN_EXECUTABLE);

  // The first launch, out of the setup.
  wait_until("return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Skip setup')",
             [](const json& v) { return v == true; });
  shot("1-first-launch");
  wt::click_when_shown(*this, "button", "Skip setup");
  wait_for_tree();
  shot("2-setup-skipped");

  // Two projects, two tasks in shop-api and one in notes.
  for (std::string name : {"shop-api", "notes"}) {
    wt::click_when_shown(*this, "button", "Open folder…");
    wait_until("return [...document.querySelectorAll('[data-project-id]')].map((r) => r.textContent.trim())",
               [&](const json& v) { return v.dump().find("\"" + name + "\"") != std::string::npos; });
  }
  std::vector<std::string> shop_tasks = {new_task("shop-api"), new_task("shop-api")};
  std::string notes_task = new_task("notes");
  for (const auto& id : shop_tasks) ASSERT_TRUE(thread_shown(id)) << "a new task of shop-api is not in the sidebar";

  // Ctrl+, from the composer of the new task opens General; Light turns the window light.
  open_settings_by_key();
  wt::press(*this, "Light", "[role=radiogroup][aria-label=\"Theme\"]");
  wait_until("return document.documentElement.getAttribute('data-theme')", [](const json& v) { return v == "light"; });
  wait_until("return 0", [&](const json&) { return settings().value("theme", "") == "light"; });
  shot("3-general-light");

  // Permissions: "make" added to Everywhere is allowed.
  open_section("Permissions");
  ASSERT_EQ(everywhere_rules(settings(), "make"), json::array()) << "the starting rules already hold make";
  wt::type_into(*this, "input[aria-label=\"Pattern\"]", "make");
  wt::press(*this, "Add rule", "[data-settings-page=\"permissions\"]");
  wait_until("return 0", [&](const json&) { return everywhere_rules(settings(), "make").size() == 1; });
  json rule = everywhere_rules(settings(), "make")[0];
  EXPECT_EQ(rule.value("kind", ""), "command");
  EXPECT_EQ(rule.value("effect", ""), "allow");
  EXPECT_EQ(effect_shown("make"), "Allow");
  shot("4-permissions-make-allowed");

  // Projects: removing shop-api asks first; after OK the project and its tasks are gone from the
  // sidebar, and notes keeps its task.
  open_section("Projects");
  answer_dialogs(json::array({true}));
  wt::press(*this, "Remove shop-api", "[data-settings-page=\"projects\"]");
  wait_until("return [...document.querySelectorAll('[data-settings-page=\"projects\"] [role=group]')]"
             ".map((g) => g.getAttribute('aria-label'))",
             [](const json& v) { return v.dump().find("\"shop-api\"") == std::string::npos; });
  EXPECT_EQ(json::parse(read_text(answers_)), json::array()) << "the removal did not ask the native question";
  wait_until("return [...document.querySelectorAll('[data-project-id]')].map((r) => r.textContent.trim())",
             [](const json& v) { return v == json({"notes"}); });
  wait_until("return 0", [&](const json&) { return !thread_shown(shop_tasks[0]) && !thread_shown(shop_tasks[1]); });
  EXPECT_TRUE(thread_shown(notes_task)) << "the task of notes left the sidebar too";
  shot("5-project-removed");

  // Scheduled: a new task that runs every day.
  open_section("Scheduled");
  wt::press(*this, "New task", "[data-settings-page=\"scheduled\"]");
  wt::type_into(*this, "[aria-label=\"Task editor\"] input[aria-label=\"Name\"]", "Morning summary");
  wt::type_into(*this, "[aria-label=\"Task editor\"] textarea[aria-label=\"Prompt\"]", "Summarise yesterday's commits.");
  EXPECT_EQ(script("return document.querySelector('select[aria-label=\"How often\"]').value"), "daily");
  wt::press(*this, "Save task", "[data-settings-page=\"scheduled\"]");
  EXPECT_NE(task_card("Morning summary").get<std::string>().find("Daily at 09:00"), std::string::npos);
  json tasks = page_call("list_scheduled_tasks").value("ok", json::array());
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0].value("schedule", json::object()), json::parse(R"({"type": "daily", "time": "09:00"})"));
  EXPECT_EQ(tasks[0].value("prompt", ""), "Summarise yesterday's commits.");
  shot("6-scheduled-daily");

  // Logging: the window log at Debug, every log exported to the path the save dialog gave, and the
  // log folder opened.
  open_section("Logging");
  ASSERT_TRUE(wt::click(*this, "[aria-label^=\"Window log level\"]"));
  wt::press(*this, "Debug", "[role=menu]");
  wait_until("return document.querySelector('[aria-label^=\"Window log level\"]').getAttribute('aria-label')",
             [](const json& v) { return v == "Window log level: Debug"; });
  wait_until("return 0", [&](const json&) { return settings().value("logging", json::object()).value("window", "") == "debug"; });

  fs::path zip = home_ / "exports" / "quorbelin-logs.zip";
  fs::create_directories(zip.parent_path());
  answer_dialogs(json::array({zip.string()}));
  wt::press(*this, "Export…", "[data-settings-page=\"logging\"]");
  // The button says "Exporting…" until the command has answered.
  wait_until("return 0", [&](const json&) {
    return fs::exists(zip) && script("return [...document.querySelectorAll('[data-settings-page=\"logging\"] button')]"
                                     ".some((b) => b.textContent.trim() === 'Export…')") == true;
  });
  auto entries = quorbelin::logging::testing::unzip(zip);
  ASSERT_TRUE(entries && !entries->empty()) << "libzip cannot read " << zip;
  EXPECT_EQ(entries->front().name, "system.json");
  json system = json::parse(entries->front().content, nullptr, false);
  EXPECT_EQ(system.value("settings", json::object()).value("theme", ""), "light");
  EXPECT_EQ(system.value("settings", json::object()).value("logging", json::object()).value("window", ""), "debug");
  bool main_log = false;
  for (const auto& entry : *entries) main_log |= entry.name.ends_with("main.log");
  EXPECT_TRUE(main_log) << "the export holds no main.log";

  wt::press(*this, "Open", "[data-settings-page=\"logging\"]");
  wait_until("return 0", [&](const json&) { return read_text(opened_).find(logs_.string() + "\n") != std::string::npos; });
  EXPECT_EQ(script(std::string("return document.querySelector('") + kDialog + " [role=alert]')?.textContent ?? ''"), "");
  shot("7-logging-debug-exported");

  // Escape closes the dialog.
  wt::press_chord(*this, {wt::kEscapeKey});
  wait_until(std::string("return document.querySelector('") + kDialog + "') === null", [](const json& v) { return v == true; });
  stop();

  // After a restart: the light theme, the rule, the task and the level, and shop-api stays removed.
  start(QUORBELIN_EXECUTABLE);
  wait_for_tree();
  wait_until("return document.documentElement.getAttribute('data-theme')", [](const json& v) { return v == "light"; });
  wait_until("return document.querySelectorAll('[data-project-id]').length", [](const json& v) { return v == 1; });
  EXPECT_EQ(project_names(), json({"notes"}));
  open_settings_by_key();
  EXPECT_EQ(script("return document.querySelector('[role=radiogroup][aria-label=\"Theme\"] [aria-checked=\"true\"]')?.textContent"),
            "Light");
  open_section("Permissions");
  EXPECT_EQ(effect_shown("make"), "Allow");
  EXPECT_EQ(everywhere_rules(settings(), "make").size(), 1u);
  open_section("Scheduled");
  EXPECT_NE(task_card("Morning summary").get<std::string>().find("Daily at 09:00"), std::string::npos);
  open_section("Logging");
  EXPECT_EQ(window_level_label(), "Window log level: Debug");
  shot("8-after-restart");
}

}  // namespace
