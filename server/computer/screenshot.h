// Screenshots of the person's main monitor as PNG pictures: in a data URL for the interface, or
// written into a folder for the built-in agent, which reads the file with its file tools.
//
//   auto shot = TRY(computer::screenshot());   // shot.data_url = "data:image/png;base64,…"
//   auto path = TRY(computer::screenshot_to_file(dirs.cache / "screenshots"));
//
// Under a Wayland session (WAYLAND_DISPLAY present, even empty) the desktop's screenshot portal
// takes the picture; elsewhere the X display's root window is read. Everything here blocks; a
// portal screenshot may wait a minute for the person's desktop to answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/codec.h"
#include "base/result.h"

namespace quorbelin::computer {

struct Screenshot {
  std::string data_url;  // "data:image/png;base64,…"
  uint32_t width = 0;    // the picture's pixels
  uint32_t height = 0;
  // The shown monitor's size in the display's logical pixels, the unit of pointer positions: a
  // point of the picture maps to the monitor by screen_width / width (and likewise down).
  uint32_t screen_width = 0;
  uint32_t screen_height = 0;
  bool operator==(const Screenshot&) const = default;
};

Result<Screenshot> screenshot();

// Writes a screenshot as "screen-{milliseconds since the epoch}.png" into `folder` (made 0700 with
// its parents when missing; the file 0600) and returns its path. Screenshots in that folder older
// than a day are removed, since screen contents are private.
Result<std::filesystem::path> screenshot_to_file(const std::filesystem::path& folder);

}  // namespace quorbelin::computer

QUORBELIN_RECORD_DECL(quorbelin::computer::Screenshot);
