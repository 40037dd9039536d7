// What a terminal shows, kept by a screen emulator (libvterm) that is fed everything the shell
// prints. A page that attaches after the history was cut gets `formatted()`: the control sequences
// that redraw the visible screen, with its attributes, cursor and modes, in a fresh terminal view.
//
//   Screen screen(24, 80);
//   screen.feed(output);
//   page_text = history + (screen.alternate() ? "\x1b[?1049h" : "\x1b[?1049l") + screen.formatted();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelin::terminal {

class Screen {
 public:
  Screen(uint16_t rows, uint16_t cols);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(std::string_view bytes);
  void resize(uint16_t rows, uint16_t cols);
  bool alternate() const;
  // The sequences that reproduce the visible cells, the cursor and the input modes; valid UTF-8.
  std::string formatted() const;

  // What can be seen of the screen, for comparing two emulators.
  struct Cell {
    std::vector<uint32_t> chars;
    int width = 1;
    uint32_t attrs = 0;  // bold, underline, italic, blink, reverse, strike, font packed
    uint32_t fg = 0, bg = 0;  // colour kind and value packed
    bool operator==(const Cell&) const = default;
  };
  struct Look {
    int rows = 0, cols = 0;
    std::vector<Cell> cells;
    int cursor_row = 0, cursor_col = 0;
    bool cursor_visible = true, cursor_blink = false, alternate = false, reverse = false;
    int cursor_shape = 0, mouse = 0;
    bool operator==(const Look&) const = default;
  };
  Look look() const;

  struct Modes;  // what the emulator does not tell: tracked beside it

 private:
  struct Vt;
  std::unique_ptr<Vt> vt_;
};

}  // namespace quorbelin::terminal
