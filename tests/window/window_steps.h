// Steps the real-window tests take on the interface: clicking what a person would click, found by its
// accessible name or its text, typing into a field, and reading the sidebar's tree.
#pragma once

#include <string>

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

}  // namespace quorbelin::window_testing
