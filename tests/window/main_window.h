// The application's main window on the test's X display, as a window manager sees and handles it.
#pragma once

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "shell/webdriver.h"

namespace quorbelin::window_testing {

// The main window's X id, as xwininfo names it ("0x…"); "" while there is none.
inline std::string main_window_id() {
  std::string tree = webdriver::output_of("xwininfo -root -tree");
  size_t named = tree.find("\"Quorbelin\"");
  if (named == std::string::npos) return "";
  size_t start = tree.rfind("0x", named);
  return tree.substr(start, tree.find(' ', start) - start);
}

inline Window main_window() { return std::strtoul(main_window_id().c_str(), nullptr, 16); }

// The window manager's close button: WM_DELETE_WINDOW to the main window, as a client message; false
// without a display.
inline bool close_main_window() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = main_window();
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, close.xclient.window, False, NoEventMask, &close);
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

// Whether the main window is mapped (shown) on the display.
inline bool main_window_shown() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XWindowAttributes attributes{};
  Window window = main_window();
  bool shown = window != 0 && XGetWindowAttributes(display, window, &attributes) && attributes.map_state != IsUnmapped;
  XCloseDisplay(display);
  return shown;
}

}  // namespace quorbelin::window_testing
