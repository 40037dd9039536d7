// Synthetic pointer and keyboard input through the display's XTEST extension.
//
// Keys are named by keysym. A keysym that no key of the keyboard map gives (an "é" on an English
// layout, any character beyond the layout) is put on a spare key code for as long as the
// connection lives: the map is changed, the other programs on the display are given a moment to
// read the new map before the key goes down, and every key code changed is set back to what it
// was when the connection closes, on every path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "computer/linux/display.h"

namespace quorbelin::computer::linux {

class Input {
 public:
  // Connects to the display and reads its keyboard map; fails with the reason.
  static Result<Input> open();

  Input(Input&& other) noexcept;
  Input& operator=(Input&&) = delete;
  ~Input();

  // Moves the pointer to (x, y) of the whole screen.
  Status move(int32_t x, int32_t y);
  // Presses and releases button 1 to 7 where the pointer is.
  Status click(uint8_t button);
  // Sends `amount` wheel notches: down (right) for a positive amount, up (left) for a negative one.
  Status scroll(int32_t amount, bool horizontal);
  // The key code that gives `keysym` without Shift, putting it on a spare key code if none does.
  Result<uint8_t> key_for(uint32_t keysym);
  Status key(uint8_t code, bool down);
  // Types each character of the text in order (Shift held for characters on the shifted level).
  Status type(std::string_view text);

 private:
  struct Map {
    uint8_t first = 0;
    uint8_t per_code = 0;
    std::vector<uint32_t> keysyms;  // per_code entries for each key code from `first` on
    uint32_t at(uint8_t code, size_t level) const;
  };
  Input(Display display, xcb_window_t root, Map map) : display_(std::move(display)), root_(root), map_(std::move(map)) {}

  Status fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);
  // The key code and level of a keysym in the current map (level 0 or 1), or nothing.
  std::optional<std::pair<uint8_t, size_t>> find(uint32_t keysym) const;
  Result<uint8_t> remap(uint32_t keysym);
  void restore();

  Display display_;
  xcb_window_t root_;
  Map map_;
  std::map<uint8_t, std::vector<uint32_t>> changed_;  // key code → its keysyms before we changed it
  std::vector<uint8_t> spares_;                       // key codes without keysyms, used in turn
  size_t next_spare_ = 0;
  bool closed_ = false;
};

}  // namespace quorbelin::computer::linux
