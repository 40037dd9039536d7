// What every step group of the second road shares: its pictures named so that they sort in the order
// of the group's steps, and the text of an element read off the page.
#pragma once

#include <string>

#include "shell/webdriver.h"

namespace quorbelin::window_testing::second_road {

// Keeps the window's picture of step `step` of `group` as second-road/<group>-<nn>-<what>.png.
inline void keep_step(webdriver::Driver& d, const std::string& group, int step, const std::string& what) {
  d.keep_screenshot("second-road/" + group + "-" + (step < 10 ? "0" : "") + std::to_string(step) + "-" + what + ".png");
}

// The visible text of the element matching `css`, "" while there is none.
inline std::string text_of(webdriver::Driver& d, const std::string& css) {
  webdriver::json text =
      d.script("const e = document.querySelector(" + webdriver::json(css).dump() + "); return e ? e.innerText : '';");
  return text.is_string() ? text.get<std::string>() : "";
}

}  // namespace quorbelin::window_testing::second_road
