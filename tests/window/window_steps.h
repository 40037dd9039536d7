// Steps the real-window tests take on the interface: clicking what a person would click, found by its
// accessible name or its text, typing into a field, and reading the sidebar's tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "shell/webdriver.h"

namespace quorbelin::window_testing {

using webdriver::json;

// Clicks the first visible element matching `css` whose accessible name or text is `name` (any when
// empty); false when there is none.
inline bool click(webdriver::Driver& d, const std::string& css, const std::string& name = "") {
  return d.script(R"(
      const [css, name] = arguments;
      const label = (e) => (e.getAttribute('aria-label') || e.textContent || '').trim();
      const el = [...document.querySelectorAll(css)].find((e) => !name || label(e) === name);
      if (!el) return false;
      el.scrollIntoView({ block: 'nearest' });
      el.click();
      return true;)",
                  {css, name}) == true;
}

// Waits until `click` finds its element, then clicks it (a failure names what was missing).
inline void click_when_shown(webdriver::Driver& d, const std::string& css, const std::string& name = "") {
  // wait_until passes no arguments: the two strings go into the script as JSON literals.
  d.wait_until("const css = " + json(css).dump() + ", name = " + json(name).dump() + R"(;
      const label = (e) => (e.getAttribute('aria-label') || e.textContent || '').trim();
      return [...document.querySelectorAll(css)].some((e) => !name || label(e) === name);)",
               [](const json& v) { return v == true; });
  click(d, css, name);
}

// Clicks the first element matching `css` the way a person does: WebDriver moves the pointer to the
// middle of it, presses and releases the button, so the page sees the whole pointer sequence.
inline void press_pointer(webdriver::Driver& d, const std::string& css) {
  json found = d.command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  d.command("POST", "/element/" + found.begin().value().get<std::string>() + "/click", json::object());
}

// Opens the context menu of the element matching `css` (a right click where it is).
inline void context_menu(webdriver::Driver& d, const std::string& css) {
  d.script(R"(
      const el = document.querySelector(arguments[0]);
      const r = el.getBoundingClientRect();
      el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2,
                                                      clientX: r.left + 10, clientY: r.top + r.height / 2 }));
      return true;)",
           {css});
}

// Types `text` into the element matching `css` with real key presses, after clearing it.
inline void type_into(webdriver::Driver& d, const std::string& css, const std::string& text) {
  json found = d.command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  std::string id = found.begin().value().get<std::string>();
  d.command("POST", "/element/" + id + "/clear", json::object());
  d.command("POST", "/element/" + id + "/value", {{"text", text}});
}

// WebDriver's codes of the keys that type no character.
inline constexpr const char* kControlKey = "\xee\x80\x89";  // U+E009
inline constexpr const char* kEscapeKey = "\xee\x80\x8c";   // U+E00C

// Sends WebDriver key steps ("keyDown"/"keyUp") as one action: they reach whatever holds the focus as
// real key events, modifiers included, which typing into an element does not give.
inline void press_keys(webdriver::Driver& d, const json& steps) {
  json keyboard = {{"type", "key"}, {"id", "keyboard"}, {"actions", steps}};
  json body = json::object();
  body["actions"] = json::array({keyboard});
  d.command("POST", "/actions", body);
}
// Presses `keys` together as a person presses a chord (Control, then ","): each goes down in turn,
// then they come up in the reverse order.
inline void press_chord(webdriver::Driver& d, const std::vector<std::string>& keys) {
  json steps = json::array();
  for (const auto& key : keys) steps.push_back({{"type", "keyDown"}, {"value", key}});
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) steps.push_back({{"type", "keyUp"}, {"value", *key}});
  press_keys(d, steps);
}

// A stand-in `codex` in `folder` that answers its version and says it is signed in, as the set-up and
// the usage popover ask it.
inline void signed_in_codex(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path codex = folder / "codex";
  std::ofstream(codex) << "#!/bin/sh\ncase \"$1\" in\n  --version) echo 'codex-cli 0.50.0' ;;\n"
                          "  login) echo 'Logged in using ChatGPT' ;;\nesac\nexit 0\n";
  std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
}

// The sidebar's rows as the person sees them: projects with their expanded state, threads with their
// title and whether they are the open one.
inline json tree_rows(webdriver::Driver& d) {
  return d.script(R"(
      return [...document.querySelectorAll('[role="tree"] [role="treeitem"]')].map((row) => ({
        project: row.dataset.projectId ? row.textContent.trim() : null,
        expanded: row.getAttribute('aria-expanded'),
        thread: row.dataset.threadId ? row.querySelector('.tree-fade')?.textContent.trim() ?? null : null,
        open: row.getAttribute('aria-current') === 'page',
      }));)");
}

// Waits for the sidebar's project named `name`, unfolds the tree when a project is folded, and gives
// the project's id.
inline std::string unfold_project(webdriver::Driver& d, const std::string& name) {
  std::string id = d.wait_until("return [...document.querySelectorAll('[data-project-id]')].find((r) => r.textContent.trim() === " +
                                    json(name).dump() + ")?.dataset.projectId ?? ''",
                                [](const json& v) { return v != ""; })
                       .get<std::string>();
  if (tree_rows(d).dump().find("\"expanded\":\"false\"") != std::string::npos)
    press_pointer(d, "[data-project-id=\"" + id + "\"]");
  return id;
}

// Marks the input of the open settings page labelled `label` (by its own label element, or its
// aria-label) so that WebDriver can find it, and gives its selector.
inline std::string settings_field(webdriver::Driver& d, const std::string& label) {
  static int marks = 0;
  const std::string mark = "wt-" + std::to_string(++marks);
  d.wait_until("const text = " + json(label).dump() + ", mark = " + json(mark).dump() + R"(;
      const box = document.querySelector('[role=dialog][aria-label="Settings"]');
      if (!box) return false;
      const input = [...box.querySelectorAll('label')].find((l) => l.firstChild?.textContent.trim() === text)?.querySelector('input')
        || box.querySelector('input[aria-label="' + text + '"]');
      if (!input) return false;
      input.dataset.wt = mark;
      return true;)",
               [](const json& v) { return v == true; });
  return "[data-wt=\"" + mark + "\"]";
}

// ---- A conversation with a real agent program ----------------------------------------------------

// Clicks the button or menu entry whose accessible name or text is `name` (or, failing that, whose
// text begins with it), inside the element matching `within` when given, once it is shown and
// enabled.
inline void press(webdriver::Driver& d, const std::string& name, const std::string& within = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  d.wait_until("const name = " + json(name).dump() + ", within = " + json(within).dump() + R"(;
      const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
      const root = within ? document.querySelector(within) : document;
      if (!root) return 'no ' + within;
      const all = [...root.querySelectorAll('button, [role=menuitem], [role=menuitemradio], [role=radio], [role=checkbox]')];
      const el = all.find((e) => e.getAttribute('aria-label') === name) || all.find((e) => norm(e.textContent) === name)
        || all.find((e) => norm(e.textContent).startsWith(name));
      if (!el) return 'no control ' + name;
      if (el.disabled || el.getAttribute('aria-disabled') === 'true') return 'disabled ' + name;
      el.click();
      return 'clicked';)",
               [](const json& v) { return v == "clicked"; }, timeout);
}

// Makes `agent` the default agent on the set-up screen once the screen lists it. On a loaded machine
// a program's first start can outlast the detection's time limit (OpenCode's takes seconds even on a
// quiet one); the screen then says it could not run the program, and "Check again" asks anew, as a
// person would. An agent that only a later check finds ready is not ticked for the person (the screen
// keeps the choice made so far), so the step ticks it, as the person would.
inline void choose_default_agent(webdriver::Driver& d, const std::string& agent,
                                 std::chrono::milliseconds timeout = std::chrono::minutes(3)) {
  d.wait_until("const name = " + json(agent).dump() + R"(;
      const listed = document.querySelector('[aria-label="Default agent"]');
      if (listed && listed.textContent.includes(name)) return 'listed';
      const card = [...document.querySelectorAll('[role=checkbox]')].find((c) => c.textContent.includes(name));
      if (card && card.getAttribute('aria-disabled') !== 'true' && card.getAttribute('aria-checked') === 'false') {
        card.click();
        return 'ticking';
      }
      const again = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Check again');
      if (again && !again.disabled && document.body.innerText.includes('Could not run')) {
        again.click();
        return 'checking again';
      }
      return 'waiting';)",
               [](const json& v) { return v == "listed"; }, timeout);
  press(d, agent, "[aria-label=\"Default agent\"]");
}

// Waits until the page's visible text holds `text`.
inline void wait_for_text(webdriver::Driver& d, const std::string& text,
                          std::chrono::milliseconds timeout = std::chrono::minutes(3)) {
  d.wait_until("return document.body.innerText.includes(" + json(text).dump() + ")",
               [](const json& v) { return v == true; }, timeout);
}

// Types `text` into the composer with real key presses and sends it with the Enter key. WebDriver
// types "\n" as a character of its own; the Enter key is U+E007.
// Enter follows only once the composer shows the typed text. Sent in one burst right behind the text,
// under load, Enter found the composer empty in about one run in three of several windows side by side,
// and nothing was sent. Should the text still be missing, the step says so and types it again.
inline void send_message(webdriver::Driver& d, const std::string& text) {
  const std::string typed = "const editor = document.querySelector('.ProseMirror');"
                            "return !!editor && editor.innerText.includes(" + json(text).dump() + ");";
  for (int attempt = 1;; ++attempt) {
    d.wait_until("return !!document.querySelector('.ProseMirror[contenteditable=true]')",
                 [](const json& v) { return v == true; }, std::chrono::seconds(60));
    json editor = d.command("POST", "/element", {{"using", "css selector"}, {"value", ".ProseMirror"}});
    std::string id = editor.begin().value();
    d.command("POST", "/element/" + id + "/click", json::object());
    if (attempt > 1) d.command("POST", "/element/" + id + "/clear", json::object());
    d.command("POST", "/element/" + id + "/value", {{"text", text}});
    if (d.script(typed) == true || attempt == 3) {
      d.command("POST", "/element/" + id + "/value", {{"text", "\xee\x80\x87"}});
      return;
    }
    std::cout << "the composer lost the typed text " << json(text).dump() << "; typing it again\n";
  }
}

// Answers the approval bar's request with the way of allowing whose label begins with `way` ("Allow
// once", "Always allow in", "Always allow everywhere"), opening the bar's menu for it. Without
// suggested rules the bar has no menu and its one "Allow" button allows once.
inline void allow_approval(webdriver::Driver& d, const std::string& way,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  d.wait_until("const way = " + json(way).dump() + R"(;
      const bar = document.querySelector('[aria-label="Approval request"]');
      if (!bar) return 'no approval bar';
      const menu = bar.querySelector('[role=menu]');
      if (!menu) {
        const more = bar.querySelector('[aria-label="More ways to allow"]');
        const allow = [...bar.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Allow');
        if (!more && way === 'Allow once' && allow) { allow.click(); return 'clicked'; }
        if (!more) return 'no menu';
        more.click();
        return 'menu opened';
      }
      const item = [...menu.querySelectorAll('[role=menuitem]')].find((b) => b.textContent.trim().startsWith(way));
      if (!item) return 'no way ' + way + ' in ' + menu.textContent;
      item.click();
      return 'clicked';)",
               [](const json& v) { return v == "clicked"; }, timeout);
}

// The process id a shell wrote to `file`, once the whole line is there; 0 when it never came.
inline pid_t pid_in(const std::filesystem::path& file) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < until;) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.ends_with('\n')) return std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// A git repository with one empty commit at `folder`; false when git failed.
inline bool make_repository(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::string git = "git -C '" + folder.string() + "' ";
  return std::system((git + "init -q -b main && " + git +
                      "-c user.name=T -c user.email=t@e commit -q --allow-empty -m start").c_str()) == 0;
}

// The environment in which the window's engine runs agents: the programs in `programs` first on
// the search path, this process's environment taken as the login environment, and the shell's
// dialogs answered from the file `answers`. Set before WebKitWebDriver starts: it hands its
// environment on.
inline void use_agent_environment(const std::filesystem::path& programs, const std::filesystem::path& answers) {
  setenv("QUORBELIN_DIALOG_ANSWERS", answers.c_str(), 1);
  setenv("QUORBELIN_LOGIN_ENV", "1", 1);
  std::string path = programs.string() + ":/usr/local/bin:/usr/bin:/bin";
  setenv("PATH", path.c_str(), 1);
}

// The environment in which Claude Code talks to the fake model service at `url` with a test key and
// sends nothing else anywhere. Set before WebKitWebDriver starts: it hands its environment on.
inline void use_claude_code(const std::string& url) {
  setenv("ANTHROPIC_BASE_URL", url.c_str(), 1);
  setenv("ANTHROPIC_API_KEY", "fake-key-for-tests", 1);
  setenv("ANTHROPIC_MODEL", "claude-sonnet-4-5", 1);
  setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
  setenv("DISABLE_AUTOUPDATER", "1", 1);
  // As root Claude Code refuses to run without being told it is in a sandbox.
  setenv("IS_SANDBOX", "1", 1);
}

}  // namespace quorbelin::window_testing
