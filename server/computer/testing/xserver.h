// Test support: a private Xvfb for one test, and a window on it that records what reaches it.
#pragma once

#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "system/process.h"

namespace quorbelin::computer::testing {

// An Xvfb on a free display, DISPLAY and XAUTHORITY pointing at it (and back when dropped).
class XServer {
 public:
  struct Options {
    int width = 640;
    int height = 480;
    int depth = 24;
    bool randr = true;
  };
  // None, with the reason in `why`, when Xvfb is missing or does not come up.
  static std::unique_ptr<XServer> start(Options options, std::string& why);
  ~XServer();
  const std::string& display() const { return display_; }
  // Runs a program of the X utilities (xsetroot, xrandr) against this display; its exit status.
  bool run(const std::vector<std::string>& args) const;

 private:
  XServer() = default;
  std::string display_;
  std::filesystem::path dir_;
  std::optional<system::process::Child> child_;
  std::optional<std::string> old_display_, old_authority_;
};

// Windows painted in one colour each (0xRRGGBB on a 24-bit display), kept while this lives.
class Painter {
 public:
  explicit Painter(const std::string& display);
  ~Painter();
  void paint(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t rgb);

 private:
  xcb_connection_t* c_;
};

// What the recording window saw.
struct Event {
  uint8_t type;     // XCB_KEY_PRESS, XCB_KEY_RELEASE, XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE
  uint8_t detail;   // key code or button
  uint16_t state;   // modifier state at the event
  int16_t x, y;     // the pointer on the root window
  uint32_t keysym;  // for keys: the key code's first keysym in the map as the window knew it
  bool operator==(const Event&) const = default;
};

// A window covering the screen that takes the keyboard focus and records button and key events.
class Recorder {
 public:
  static std::unique_ptr<Recorder> open(const std::string& display);
  ~Recorder();
  // Waits until `count` events have arrived (or a few seconds passed) and returns all so far.
  std::vector<Event> wait(size_t count);
  // The events so far, after a round trip through the display of a fresh connection's marker.
  std::vector<Event> settle();
  std::pair<int16_t, int16_t> pointer();
  // The keyboard map: keysyms per key code, and the rows.
  std::vector<uint32_t> keyboard_map();
  // The key code whose first keysym is `keysym`.
  uint8_t code_of(uint32_t keysym);

 private:
  void loop();
  void refresh_map();
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  uint8_t first_code_ = 0, per_code_ = 0;
  std::vector<uint32_t> map_;
  bool marked_ = false;
  std::thread thread_;
};

}  // namespace quorbelin::computer::testing
