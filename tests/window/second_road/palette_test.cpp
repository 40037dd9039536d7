// The road's steps taken through the command palette and the keyboard, as a person who keeps the
// hands on the keys goes through them: the project added with the palette's "Open folder…", the
// settings opened with their key and from the palette and closed with Escape, tasks made from the
// palette and with the new-task keys, the composer reached with Tab, a Claude Code turn that writes a
// file, the sidebar's views (tasks, changes, archived) and the sidebar itself toggled with their keys,
// the project's checks run from the palette, the theme toggled from it, and the bottom panel's four
// keys (toggle terminal, new terminal, toggle panel, toggle output).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "shell/webdriver.h"
#include "system/test_support.h"
#include "window/claude_window.h"
#include "window/second_road/road.h"
#include "window/second_road/panel_steps.h"
#include "window/window_steps.h"

// A namespace of this step group's own: the groups compile together, and each keeps its helpers.
namespace palette_road {
namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
namespace road = quorbelin::window_testing::second_road;
using namespace std::chrono_literals;
using quorbelin::fake_model::Reply;
using quorbelin::fake_model::ToolCall;
using quorbelin::webdriver::json;

const std::string kControl = wt::kControlKey;

class SecondRoadPalette : public wt::ClaudeCodeWindowTest {
 protected:
  SecondRoadPalette() : ClaudeCodeWindowTest("keyboard-shop") {}

  void prepare_project() override {
    std::ofstream(home_ / ".bashrc") << "PS1='keys> '\n";
    setenv("SHELL", "/bin/bash", 1);
    // The project's checks: "make test", which fails one test.
    std::ofstream(project_ / "Makefile") << "test:\n"
                                         << "\t@echo '--- FAIL: TestKeyboardRoad (0.01s)'\n"
                                         << "\t@echo FAIL\n"
                                         << "\t@exit 1\n";
    commit_all("checks");
  }

  void shot(int step, const std::string& name) {
    road::painted(*this);
    road::keep_step(*this, "palette", step, name);
  }

  // Opens the palette with its key, types `words` and runs the entry labelled `label`: with Enter when
  // the list marks it, else with a click on it.
  void run_from_palette(const std::string& words, const std::string& label) {
    // A key pressed while the set-up screen gives way to the workspace can be lost under load, and the
    // key toggles the palette: it is pressed again only while the palette stays closed.
    const std::string palette = "[role=dialog][aria-label=\"Command palette\"]";
    for (int attempt = 0; attempt < 5 && !shown(palette); ++attempt) {
      wt::press_chord(*this, {kControl, "k"});
      if (quorbelin::system::testing::eventually([&] { return shown(palette); }, 10s)) break;
    }
    wait_until("return document.querySelector('[role=dialog][aria-label=\"Command palette\"]') ? 'open' :"
               " 'closed; the focus is on ' + (document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName)",
               [](const json& v) { return v == "open"; });
    // Under load a key typed while the list redraws can be lost: the words are typed again until the
    // field holds them.
    for (int attempt = 0; attempt < 3; ++attempt) {
      wt::type_into(*this, "[role=combobox]", words);
      if (script("return document.querySelector('[role=combobox]').value") == words) break;
    }
    json where = wait_until("const label = " + json(label).dump() + R"(;
        const option = [...document.querySelectorAll('[role=option]')].find((o) => o.getAttribute('aria-label') === label);
        if (!option) return 'missing';
        const id = document.querySelector('[role=combobox]')?.getAttribute('aria-activedescendant');
        return id && document.getElementById(id) === option ? 'marked' : 'listed';)",
                            [](const json& v) { return v != "missing"; });
    if (where == "marked") {
      json field = command("POST", "/element", {{"using", "css selector"}, {"value", "[role=combobox]"}});
      command("POST", "/element/" + field.begin().value().get<std::string>() + "/value", {{"text", road::kEnterKey}});
    } else {
      std::cout << "the palette marks another entry than " << label << "; clicking it\n";
      ASSERT_TRUE(wt::click(*this, "[role=option]", label));
    }
    wait_until("return !document.querySelector('[role=dialog][aria-label=\"Command palette\"]')",
               [](const json& v) { return v == true; });
  }

  int task_rows() {
    return script("return document.querySelectorAll('[role=tree][aria-label=Tasks] [data-thread-id]').length").get<int>();
  }

  void wait_for_tasks(int count) {
    wait_until("return document.querySelectorAll('[role=tree][aria-label=Tasks] [data-thread-id]').length",
               [count](const json& v) { return v == count; });
  }

  bool shown(const std::string& css) {
    return script("return !!document.querySelector(" + json(css).dump() + ")") == true;
  }

  void wait_shown(const std::string& css, bool want = true) {
    wait_until("return !!document.querySelector(" + json(css).dump() + ")", [want](const json& v) { return v == want; });
  }
};

TEST_F(SecondRoadPalette, TheRoadByPaletteAndKeys) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Keyboard notes"}}}));
  service_.rule({.result_of = "toolu_notes"}, Reply::say({"The notes ", "are written."}));
  Reply write = Reply::say({"Writing them."});
  write.tool_calls.push_back(ToolCall{"toolu_notes", "Bash",
                                      {{"command", "echo 'typed, not clicked' > notes.txt"}, {"description", "Write the notes"}}});
  service_.rule({.has_tools = true, .contains = "Write the notes"}, write, true);

  start(QUORBELIN_EXECUTABLE);
  wt::choose_default_agent(*this, "Claude Code");
  wt::press(*this, "Continue");
  wt::press(*this, "Skip setup");

  // 1. "Open folder…" from the palette adds the project.
  std::ofstream(answers_) << json::array({project_.string()}).dump();
  run_from_palette("open folder", "Open folder…");
  wait_shown("[aria-label=\"Project: keyboard-shop\"]");
  shot(1, "open-folder");

  // 2. The settings: their key opens them, Escape closes them; the palette's entry opens them again,
  // and its pages are a click away.
  wt::press_chord(*this, {kControl, ","});
  wait_shown("[role=dialog][aria-label=Settings]");
  wt::press(*this, "Updates", "[role=dialog][aria-label=Settings]");
  wait_shown("[data-testid=update-line]");
  shot(2, "settings-by-key");
  wt::press_chord(*this, {wt::kEscapeKey});
  wait_shown("[role=dialog][aria-label=Settings]", false);
  run_from_palette("settings", "Open settings");
  wait_shown("[role=dialog][aria-label=Settings]");
  wt::press(*this, "MCP Servers", "[role=dialog][aria-label=Settings]");
  wt::wait_for_text(*this, "MCP", 30s);
  shot(3, "settings-from-palette");
  wt::press_chord(*this, {wt::kEscapeKey});
  wait_shown("[role=dialog][aria-label=Settings]", false);

  // 3. New tasks: from the palette, then with the new-task keys (Ctrl+T, Ctrl+N), each listed under
  // the project once its row is open.
  wait_until(R"(const row = document.querySelector('[role=tree][aria-label=Tasks] [role=treeitem][data-project-id]');
                if (!row) return 'no project row';
                if (row.getAttribute('aria-expanded') === 'true') return 'expanded';
                row.click();
                return 'clicked';)",
             [](const json& v) { return v == "expanded"; });
  const int before = task_rows();
  run_from_palette("new task", "New task in keyboard-shop");
  wait_for_tasks(before + 1);
  wt::press_chord(*this, {kControl, "t"});
  wait_for_tasks(before + 2);
  wt::press_chord(*this, {kControl, "n"});
  wait_for_tasks(before + 3);
  shot(4, "new-tasks");

  // 4. Tab puts the focus in the composer (outside a text field); the message goes with Enter.
  script("document.activeElement?.blur(); return true;");
  command("POST", "/actions",
          {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"},
                                     {"actions", json::array({{{"type", "keyDown"}, {"value", "\xee\x80\x84"}},
                                                              {{"type", "keyUp"}, {"value", "\xee\x80\x84"}}})}}})}});
  wait_until("return !!document.activeElement?.closest('.composer-editor')", [](const json& v) { return v == true; });
  wt::send_message(*this, "Write the notes please");
  wt::wait_for_text(*this, "The notes are written.");
  ASSERT_TRUE(fs::exists(project_ / "notes.txt"));
  shot(5, "turn");

  // 5. The sidebar's views by their keys: the changes list the written file, the archive is empty,
  // and the tasks come back; Space (outside a text field) closes and reopens the sidebar.
  wt::press_chord(*this, {kControl, "2"});
  wait_until("return document.querySelector('[data-testid=changes-view]')?.innerText ?? ''",
             [](const json& v) { return v.is_string() && v.get<std::string>().find("notes.txt") != std::string::npos; }, 60s);
  shot(6, "changes-by-key");
  wt::press_chord(*this, {kControl, "3"});
  wait_until("return document.querySelector('[role=tree][aria-label=Archived]')?.innerText ?? ''",
             [](const json& v) { return v.is_string() && v.get<std::string>().find("Nothing archived") != std::string::npos; });
  wt::press_chord(*this, {kControl, "1"});
  wait_shown("[role=tree][aria-label=Tasks]");
  script("document.activeElement?.blur(); return true;");
  wt::press_chord(*this, {" "});
  wait_shown("aside[aria-label=Sidebar]", false);
  shot(7, "sidebar-closed");
  wt::press_chord(*this, {" "});
  wait_shown("[role=tree][aria-label=Tasks]");

  // 6. The project's checks from the palette, for the open task's reply.
  run_from_palette("run checks", "Run checks for the open task");
  wait_until("return document.querySelector('[data-testid=checks-card]')?.innerText ?? ''",
             [](const json& v) { return v.is_string() && v.get<std::string>().find("1 check failed") != std::string::npos; }, 3min);
  shot(8, "checks-from-palette");

  // 7. The theme from the palette.
  const json theme = script("return document.documentElement.getAttribute('data-theme')");
  run_from_palette("theme", "Toggle theme");
  wait_until("return document.documentElement.getAttribute('data-theme')", [&](const json& v) { return v != theme; });
  shot(9, "theme");
  run_from_palette("theme", "Toggle theme");
  wait_until("return document.documentElement.getAttribute('data-theme')", [&](const json& v) { return v == theme; });

  // 8. The bottom panel's keys: Ctrl+` opens it on a terminal in the project, Ctrl+Shift+~ starts a
  // second one, Ctrl+J closes and reopens the panel, Ctrl+Shift+U shows the output and closes it.
  wt::press_chord(*this, {kControl, "`"});
  road::wait_for_screen(*this, "keys> ");
  road::type_in_terminal(*this, "pwd");
  road::wait_for_screen(*this, fs::canonical(project_).string());
  wt::press_chord(*this, {kControl, road::kShiftKey, "~"});
  wait_until("return 0", [&](const json&) { return road::panel_terminals(*this) == 2; });
  road::wait_for_screen(*this, "keys> ");
  shot(10, "two-terminals");
  // The panel's other keys, pressed after a click on the chat's title has taken the focus out of the
  // terminal.
  auto click_outside = [&] {
    wt::press_pointer(*this, "[data-testid=\"chat-title\"]");
    wait_until("return !document.activeElement?.closest('[role=group][aria-label=Terminal]')", [](const json& v) { return v == true; });
  };
  click_outside();
  wt::press_chord(*this, {kControl, "j"});
  wait_until("return 0", [&](const json&) { return road::panel_tab(*this).empty(); });
  wt::press_chord(*this, {kControl, "j"});
  wait_until("return 0", [&](const json&) { return road::panel_tab(*this) == "Terminal"; });
  wait_until("return 0", [&](const json&) { return road::panel_terminals(*this) == 2; });
  click_outside();
  wt::press_chord(*this, {kControl, road::kShiftKey, "u"});
  wait_until("return 0", [&](const json&) { return road::panel_tab(*this) == "Output"; });
  shot(11, "output");
  wt::press_chord(*this, {kControl, road::kShiftKey, "u"});
  wait_until("return 0", [&](const json&) { return road::panel_tab(*this).empty(); });
}

}  // namespace
}  // namespace palette_road
