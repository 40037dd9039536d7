// Feeds arbitrary output to a terminal's screen emulator, then writes its formatted state into a
// fresh emulator of the same size, as a page that attaches late does: the fresh one must show the
// same cells, attributes, cursor and modes; and the same output fed a line at a time must give the
// same screen. The first two bytes choose the size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fault.h"
#include "terminal/screen.h"

using quorbelin::terminal::Screen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint16_t rows = 1 + data[0] % 30, cols = 1 + data[1] % 90;
  std::string_view output(reinterpret_cast<const char*>(data + 2), size - 2);
  Screen original(rows, cols);
  original.feed(output);
  std::string state = (original.alternate() ? "\x1b[?1049h" : "\x1b[?1049l") + original.formatted();
  Screen fresh(rows, cols);
  fresh.feed(state);
  if (!(fresh.look() == original.look())) fault("the redrawn screen differs", state);
  auto modes = [](const std::string& text) { return text.substr(text.rfind("\x1b[?1004")); };
  if (modes(fresh.formatted()) != modes(state)) fault("the redrawn modes differ", state);
  // Fed a line at a time, where the screen never skips the front of a run of lines, it looks the same.
  Screen by_line(rows, cols);
  for (size_t at = 0, next; at < output.size(); at = next) {
    next = std::min(output.find_first_of("\n\xc2", at), output.size() - 1) + 1;
    by_line.feed(output.substr(at, next - at));
  }
  if (!(by_line.look() == original.look())) fault("the screen differs fed a line at a time", state);
  return 0;
}
