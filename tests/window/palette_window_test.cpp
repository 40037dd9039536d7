// The real window on a data folder written through the engine's own store before start: Ctrl+K finds
// a task by a word of its title and opens it; Ctrl+3 shows the archived tasks, one is restored to its
// folder and another is deleted for good after OK from the dialog answer queue, and after a restart it
// is gone while the restored one is still in its place. Screenshots are kept in the build's
// test-output folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/uuid.h"
#include "persistence/store.h"
#include "shell/webdriver.h"
#include "system/dirs.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using namespace quorbelin;
using quorbelin::webdriver::json;

// WebDriver's code for the Control key.
const std::string kControl = "\xee\x80\x89";
const std::string kEnter = "\xee\x80\x87";

class PaletteWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    fs::path project = home_ / "code" / "shop";
    ASSERT_TRUE(wt::make_repository(project));
    auto dirs = system::dirs::Dirs::make(home_ / "config", home_ / "data", home_ / "cache");
    auto store = persistence::Store::open(dirs.data);
    ASSERT_TRUE(store) << store.error();
    std::string project_id = uuid::v4();
    ASSERT_TRUE((*store)->update_settings([&](settings::Settings& s) {
      s.onboarded = true;
      s.agents = {provider::types::AgentKind::Claude};
      s.projects = {{project_id, "shop", fs::canonical(project).string()}};
      s.active_project_id = project_id;
    }));
    std::string folder = uuid::v4();
    ASSERT_TRUE((*store)->create_folder({folder, project_id, "Bugs"}));
    auto thread = [&](const std::string& title, std::optional<std::string> in, std::optional<uint64_t> archived) {
      persistence::Thread t;
      t.id = uuid::v4();
      t.project_id = project_id;
      t.title = title;
      t.created_at = 1765000000000;
      t.folder_id = std::move(in);
      t.archived_at = archived;
      return t;
    };
    auto open = thread("Fix the checkout rounding", std::nullopt, std::nullopt);
    auto sought = thread("Tidy the invoice module", std::nullopt, std::nullopt);
    auto restored = thread("Old flaky test", folder, 1765000100000);
    auto deleted = thread("Draft release notes", std::nullopt, 1765000200000);
    restored_ = restored.id;
    deleted_ = deleted.id;
    sought_ = sought.id;
    ASSERT_TRUE((*store)->insert_threads({open, sought, restored, deleted}));
    ASSERT_TRUE((*store)->set_state("last_thread_id", open.id));
    answers_ = home_ / "dialog-answers.json";
    setenv("QUORBELIN_DIALOG_ANSWERS", answers_.c_str(), 1);
  }

  // Presses a key with Control held, as a person does: the page sees the key-down with the modifier.
  void chord(const std::string& key) {
    command("POST", "/actions",
            {{"actions", json::array({{{"type", "key"},
                                       {"id", "keyboard"},
                                       {"actions", json::array({{{"type", "keyDown"}, {"value", kControl}},
                                                                {{"type", "keyDown"}, {"value", key}},
                                                                {{"type", "keyUp"}, {"value", key}},
                                                                {{"type", "keyUp"}, {"value", kControl}}})}}})}});
  }

  std::string chat_title() {
    return script("return document.querySelector('[data-testid=\"chat-title\"]')?.innerText ?? ''").get<std::string>();
  }

  // The level of a thread's row in the task tree: 2 at a project's top, 3 inside a folder; 0 when not shown.
  int tree_level(const std::string& id) {
    return script("const row = document.querySelector('[role=\"tree\"][aria-label=\"Tasks\"] [data-thread-id=\"' + arguments[0] + '\"]');"
                  "return row ? Number(row.getAttribute('aria-level')) : 0;",
                  {id})
        .get<int>();
  }

  fs::path answers_;
  std::string restored_, deleted_, sought_;
};

TEST_F(PaletteWindow, FindsRestoresAndDeletesForGood) {
  if (delegated_) return;
  start(QUORBELIN_EXECUTABLE);
  wait_until("return document.querySelector('[data-testid=\"chat-title\"]')?.innerText ?? ''",
             [](const json& v) { return v == "Fix the checkout rounding"; });

  // Ctrl+K, a word of the title, Enter.
  chord("k");
  wait_until("return document.activeElement?.getAttribute('aria-label') ?? ''",
             [](const json& v) { return v == "Search actions, tasks and projects"; });
  // Under load a key typed while the list redraws can be lost: the word is typed again until the field holds it.
  for (int attempt = 0; attempt < 3 && script("return document.querySelector('[role=\"combobox\"]').value").get<std::string>() != "invoice"; ++attempt)
    wt::type_into(*this, "[role=\"combobox\"]", "invoice");
  wait_until("return [...document.querySelectorAll('[role=\"option\"]')].map((o) => o.getAttribute('aria-label'))",
             [](const json& v) { return v == json({"Tidy the invoice module"}); });
  keep_screenshot("palette-window/1-palette.png");
  command("POST", "/element/" + command("POST", "/element", {{"using", "css selector"}, {"value", "[role=\"combobox\"]"}}).begin().value().get<std::string>() + "/value",
          {{"text", kEnter}});
  wait_until("return document.querySelector('[data-testid=\"chat-title\"]')?.innerText ?? ''",
             [](const json& v) { return v == "Tidy the invoice module"; });
  EXPECT_EQ(script("return document.querySelector('[role=\"dialog\"]') === null"), true);
  EXPECT_EQ(tree_level(sought_), 2);

  // The archived view: the task of the folder is restored to it.
  chord("3");
  wait_until("const list = document.querySelector('[role=\"tree\"][aria-label=\"Archived\"]');"
             "return list ? [...list.querySelectorAll('[data-thread-id] .tree-fade')].map((e) => e.textContent.trim()) : null;",
             [](const json& v) { return v == json({"Old flaky test", "Draft release notes"}); });
  keep_screenshot("palette-window/2-archived.png");
  wt::click(*this, "button", "Restore Old flaky test");
  wait_until("const list = document.querySelector('[role=\"tree\"][aria-label=\"Archived\"]');"
             "return [...list.querySelectorAll('[data-thread-id] .tree-fade')].map((e) => e.textContent.trim());",
             [](const json& v) { return v == json({"Draft release notes"}); });

  // The other is deleted for good, after OK.
  std::ofstream(answers_) << json::array({true}).dump();
  wt::context_menu(*this, "[role=\"tree\"][aria-label=\"Archived\"] [data-thread-id=\"" + deleted_ + "\"]");
  wt::click_when_shown(*this, "[role=\"menuitem\"]", "Delete permanently");
  wait_until("return document.body.innerText.includes('Nothing archived')", [](const json& v) { return v == true; });
  keep_screenshot("palette-window/3-deleted.png");
  wt::click(*this, "button", "Tasks");
  wait_until("return !!document.querySelector('[role=\"tree\"][aria-label=\"Tasks\"] [data-thread-id=\"" + restored_ + "\"]')",
             [](const json& v) { return v == true; });
  EXPECT_EQ(tree_level(restored_), 3) << "the restored task is back in its folder";
  stop();

  start(QUORBELIN_EXECUTABLE);
  wait_until("return document.querySelector('[data-testid=\"chat-title\"]')?.innerText ?? ''",
             [](const json& v) { return v == "Tidy the invoice module"; });
  // The tree draws its rows once the collapsed sections are read, which may come after the chat.
  wait_until("const row = document.querySelector('[role=\"tree\"][aria-label=\"Tasks\"] [data-thread-id=\"" + restored_ + "\"]');"
             "return row ? Number(row.getAttribute('aria-level')) : 0;",
             [](const json& v) { return v == 3; });
  EXPECT_EQ(tree_level(deleted_), 0);
  chord("3");
  wait_until("return document.body.innerText.includes('Nothing archived')", [](const json& v) { return v == true; });
  EXPECT_EQ(script("return document.querySelector('[data-thread-id=\"" + deleted_ + "\"]') === null"), true);
  keep_screenshot("palette-window/4-after-restart.png");
}

}  // namespace
