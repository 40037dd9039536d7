// The screen half of computer use on Linux: the X display's root window read with GetImage, or the
// desktop's screenshot portal asked over D-Bus, and the monitor such a picture is cut down to.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "computer/linux/display.h"

namespace quorbelin::computer::linux {

// A picture: width × height pixels, 4 bytes each (red, green, blue, alpha), rows from the top.
struct Picture {
  std::string rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A captured picture and the size, in the display's logical pixels, of what it shows.
struct Capture {
  Picture picture;
  uint32_t screen_width = 0;
  uint32_t screen_height = 0;
};

// The monitor a screenshot shows, in the X screen's coordinates, and the X screen's size.
struct Layout {
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t screen_width = 0;
  uint16_t screen_height = 0;

  // The primary monitor (else the one at 0, 0, else the first), cut to the screen; the whole
  // screen when RandR names none, or none that lies on the screen. Never fails.
  static Layout of(xcb_connection_t* connection, const xcb_screen_t* screen);
  // The layout's monitor cut out of a picture of the whole screen, scaled by the ratio of the
  // picture's size to the screen's. A cut that would hold no pixel gives the whole picture, with
  // its own size as the screen size.
  static Capture crop(const Layout& layout, const Picture& picture);
};

// The primary monitor of the X display named by DISPLAY.
Result<Capture> x11();

// How long the portal may take to answer (the person may be asked first).
inline constexpr std::chrono::milliseconds kPortalWait{60'000};

// The desktop's screenshot portal, cut to the X display's primary monitor when there is an X
// display; the named file is read and deleted.
Result<Capture> portal(std::chrono::milliseconds wait = kPortalWait);

}  // namespace quorbelin::computer::linux
