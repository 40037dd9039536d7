// The real window on a fresh home: the first launch walks into the setup and out of it with "Skip
// setup", a real git repository is added with "Open folder…" (the dialog answered from the automation
// queue), tasks are made, renamed and archived, the projects are collapsed; after a restart the
// projects, titles, collapsed state and the last open task are back. Screenshots are kept in the
// build's test-output folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "shell/webdriver.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using quorbelin::webdriver::json;

class WorkspaceWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    for (const char* name : {"shop-api", "notes"}) {
      fs::path repo = home_ / "code" / name;
      fs::create_directories(repo);
      std::string init = "git -C '" + repo.string() + "' init -q && git -C '" + repo.string() +
                         "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m first";
      ASSERT_EQ(std::system(init.c_str()), 0);
    }
    answers_ = home_ / "dialog-answers.json";
    setenv("QUORBELIN_DIALOG_ANSWERS", answers_.c_str(), 1);
  }

  // The answers the shell's next dialogs take, in order.
  void answer_dialogs(const json& answers) { std::ofstream(answers_) << answers.dump(); }

  void wait_for_tree() {
    wait_until("return document.querySelector('[role=\"tree\"]') !== null", [](const json& v) { return v == true; });
  }

  fs::path answers_;
};

TEST_F(WorkspaceWindow, FirstLaunchToARestoredWorkspace) {
  if (delegated_) return;
  const std::string shop = (home_ / "code" / "shop-api").string(), notes = (home_ / "code" / "notes").string();
  answer_dialogs(json::array({json::array({shop}), json::array({notes})}));
  start(QUORBELIN_EXECUTABLE);

  wt::click_when_shown(*this, "button", "Skip setup");
  keep_screenshot("workspace-window/1-setup-skipped.png");
  wait_for_tree();

  // Both projects through the header's "Open folder…"; a new project starts collapsed.
  for (std::string name : {"shop-api", "notes"}) {
    wt::click_when_shown(*this, "button", "Open folder…");
    wait_until("return [...document.querySelectorAll('[data-project-id]')].map((r) => r.textContent.trim())",
               [&](const json& v) { return v.dump().find("\"" + name) != std::string::npos; });
  }
  const char* expanded = "return [...document.querySelectorAll('[data-project-id]')].map((r) => r.getAttribute('aria-expanded'))";
  wait_until(expanded, [](const json& v) { return v == json({"false", "false"}); });
  // Two new tasks in shop-api: the second is renamed and stays open, the first is archived.
  for (int count : {1, 2}) {
    wt::click(*this, "button", "New task in shop-api");
    wait_until("return document.querySelectorAll('[data-thread-id]').length",
               [count](const json& v) { return v == count; });
  }
  keep_screenshot("workspace-window/2-two-tasks.png");
  std::string second = script("const rows = document.querySelectorAll('[data-thread-id][aria-current=\"page\"]');"
                              "return rows.length === 1 ? rows[0].dataset.threadId : ''");
  ASSERT_FALSE(second.empty()) << "the new task is not the open one";
  std::string row = "[data-thread-id=\"" + second + "\"]";
  wt::context_menu(*this, row);
  wt::click_when_shown(*this, "button", "Rename");
  wait_until("return document.querySelector('input[aria-label=\"Name\"]') !== null", [](const json& v) { return v == true; });
  // The field is drawn anew as the virtual tree re-renders, so the name goes in by script and Enter.
  script(R"(
      const input = document.querySelector('input[aria-label="Name"]');
      input.value = arguments[0];
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      return true;)",
         {"Fix the checkout rounding"});
  wait_until("return document.querySelector('" + row + " .tree-fade')?.textContent.trim() ?? ''",
             [](const json& v) { return v == "Fix the checkout rounding"; });
  wt::click(*this, "[data-thread-id]:not([aria-current=\"page\"]) button", "Archive");
  wait_until("return document.querySelectorAll('[data-thread-id]').length", [](const json& v) { return v == 1; });
  // The new tasks opened shop-api; a click on its row collapses it again.
  wait_until(expanded, [](const json& v) { return v == json({"true", "false"}); });
  json shop_row = script("return [...document.querySelectorAll('[data-project-id]')].find((r) => r.textContent.trim() === 'shop-api').dataset.projectId");
  wt::press_pointer(*this, "[data-project-id=\"" + shop_row.get<std::string>() + "\"]");
  wait_until(expanded, [](const json& v) { return v == json({"false", "false"}); });
  json before = wt::tree_rows(*this);
  keep_screenshot("workspace-window/3-renamed-and-archived.png");
  stop();

  start(QUORBELIN_EXECUTABLE);
  wait_for_tree();
  json after = wait_until("return document.querySelectorAll('[data-project-id]').length", [](const json& v) { return v == 2; });
  // The last open task is open again (its title heads the chat area) with its project collapsed.
  wait_until("return document.body.innerText.includes('Fix the checkout rounding')", [](const json& v) { return v == true; });
  after = wt::tree_rows(*this);
  keep_screenshot("workspace-window/4-after-restart.png");
  EXPECT_EQ(after, before);
  EXPECT_EQ(after, json::parse(R"([
    {"project": "shop-api", "expanded": "false", "thread": null, "open": false},
    {"project": "notes", "expanded": "false", "thread": null, "open": false}])"));
}

}  // namespace
