// A connection to the X display named by DISPLAY (X11, or XWayland under a Wayland desktop), with
// the screen the display name picks. Closed when dropped.
#pragma once

#include <xcb/xcb.h>

#include <string>

#include "base/result.h"

// GNU C++ still predefines the old macro `linux` (1); the platform namespace needs the word.
#undef linux

namespace quorbelin::computer::linux {

class Display {
 public:
  // Connects, or says why not: "DISPLAY is not set", "no X server answers at :7", …
  static Result<Display> open();

  Display(Display&& other) noexcept : connection_(other.connection_), screen_number_(other.screen_number_) {
    other.connection_ = nullptr;
  }
  Display& operator=(Display&&) = delete;
  Display(const Display&) = delete;
  ~Display();

  xcb_connection_t* get() const { return connection_; }
  // The screen the display name gives; null when the set-up has no screen of that number.
  const xcb_screen_t* screen() const;

  // The text of an X error reply, or of a connection that broke.
  std::string error_text(const xcb_generic_error_t* error) const;

 private:
  Display(xcb_connection_t* connection, int screen) : connection_(connection), screen_number_(screen) {}
  xcb_connection_t* connection_;
  int screen_number_;
};

}  // namespace quorbelin::computer::linux
