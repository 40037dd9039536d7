/*
 * Finds the monitor to show and takes its picture. Layout::of() picks one monitor through RandR
 * and x11() asks the X server for just that rectangle, then reorders the pixels to RGBA.
 * Layout::crop() cuts the same rectangle out of a picture of the whole screen, which is how
 * portal() uses it. The picture's size and the screen size are kept apart in a Capture because a
 * cropped picture may have another scale than the screen.
 */
#include "computer/linux/screen.h"

#include <fmt/format.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

namespace quorbelin::computer::linux {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

struct Rect {
  int32_t x, y, width, height;
};

// The part of a monitor that lies on the screen: RandR may name a monitor beyond the root window
// while the screen is being resized, and GetImage refuses a rectangle outside it.
std::optional<Rect> on_screen(Rect r, int32_t screen_width, int32_t screen_height) {
  int32_t left = std::max(r.x, 0), top = std::max(r.y, 0);
  // On a 1920 by 1080 screen, a 1920 by 1080 monitor at x = 1800 has its right edge cut from 3720
  // to 1920, which leaves {1800, 0, 120, 1080}.
  int32_t right = std::min(r.x + r.width, screen_width), bottom = std::min(r.y + r.height, screen_height);
  if (right <= left || bottom <= top) return std::nullopt;
  return Rect{left, top, right - left, bottom - top};
}

}  // namespace

Layout Layout::of(xcb_connection_t* connection, const xcb_screen_t* screen) {
  Layout layout;
  layout.screen_width = screen->width_in_pixels;
  layout.screen_height = screen->height_in_pixels;
  // The whole screen is the fallback, kept when RandR is absent or does not answer, when it lists
  // no monitor, or when the chosen one lies wholly off the screen.
  layout.width = layout.screen_width;
  layout.height = layout.screen_height;

  std::optional<Rect> chosen;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  if (randr && randr->present) {
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, screen->root, 1), nullptr),
        &std::free);
    if (reply) {
      std::optional<Rect> primary, at_origin, first;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        Rect r{m->x, m->y, m->width, m->height};
        if (!first) first = r;
        if (!at_origin && m->x == 0 && m->y == 0) at_origin = r;
        if (!primary && m->primary) primary = r;
      }
      // The primary monitor comes first, then the one at the screen's origin, then whichever was
      // listed first.
      std::optional<Rect> monitor = primary ? primary : at_origin ? at_origin : first;
      if (monitor) chosen = on_screen(*monitor, layout.screen_width, layout.screen_height);
    }
  }
  if (chosen) {
    // The narrowing loses nothing: x and y started as 16-bit values and were at most raised to 0,
    // and the size is no larger than the screen's.
    layout.x = static_cast<int16_t>(chosen->x);
    layout.y = static_cast<int16_t>(chosen->y);
    layout.width = static_cast<uint16_t>(chosen->width);
    layout.height = static_cast<uint16_t>(chosen->height);
  }
  return layout;
}

Capture Layout::crop(const Layout& layout, const Picture& picture) {
  // The scale is picture pixels per screen pixel. A picture 3840 wide of a screen 1920 wide gives
  // 2, so a monitor at x = 960 with width 960 is cut from column 1920, 1920 columns wide. The 1
  // stands in for a zero size to avoid dividing by it.
  double sx = double(picture.width) / double(layout.screen_width ? layout.screen_width : 1);
  double sy = double(picture.height) / double(layout.screen_height ? layout.screen_height : 1);
  // Clamped before the cast, since converting a double that the integer type cannot hold is
  // undefined.
  auto scaled = [](double v) { return static_cast<uint64_t>(std::clamp(std::trunc(v), 0.0, 4294967295.0)); };
  uint64_t left = std::min<uint64_t>(scaled(std::max<int16_t>(layout.x, 0) * sx), picture.width);
  uint64_t top = std::min<uint64_t>(scaled(std::max<int16_t>(layout.y, 0) * sy), picture.height);
  // At least one pixel, but not past the picture's edge. It comes to 0 only when left is already
  // at that edge, and then the picture is returned uncropped.
  uint64_t width = std::min<uint64_t>(std::max<uint64_t>(scaled(layout.width * sx), 1), picture.width - left);
  uint64_t height = std::min<uint64_t>(std::max<uint64_t>(scaled(layout.height * sy), 1), picture.height - top);
  if (width == 0 || height == 0) return {picture, picture.width, picture.height};
  Capture out;
  out.picture.width = static_cast<uint32_t>(width);
  out.picture.height = static_cast<uint32_t>(height);
  // Each row is copied in one piece, starting at byte (row * picture width + left) * 4.
  out.picture.rgba.reserve(width * height * 4);
  for (uint64_t row = top; row < top + height; ++row)
    out.picture.rgba.append(picture.rgba, (row * picture.width + left) * 4, width * 4);
  // The size in screen pixels, not picture pixels: 960 in the example above, though the cropped
  // picture is 1920 wide.
  out.screen_width = layout.width;
  out.screen_height = layout.height;
  return out;
}

Result<Capture> x11() {
  auto display = Display::open();
  if (!display) return fail("Could not reach the display: " + display.error());
  xcb_connection_t* c = display->get();
  const xcb_screen_t* screen = display->screen();
  if (!screen) return fail("The display has no screen");
  Layout layout = Layout::of(c, screen);

  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_image_reply_t> image(
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, layout.x, layout.y, layout.width,
                                        layout.height, 0xffffffffu),
                          &error),
      &std::free);
  if (!image) {
    std::string why = display->error_text(error);
    std::free(error);
    return fail("Could not capture the screen: " + why);
  }

  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_format_t* format = nullptr;
  // The image gives only its depth; how many bits a pixel takes in memory is in the set-up's
  // format list. Depth 24 is commonly stored in 32 bits.
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
    if (it.data->depth == image->depth) {
      format = it.data;
      break;
    }
  size_t pixels = size_t(layout.width) * layout.height;
  size_t length = static_cast<size_t>(xcb_get_image_data_length(image.get()));
  // At 32 bits a pixel, rows need no padding, so pixel i starts at byte i * 4. The length test
  // keeps the loop below inside the reply.
  if (!format || format->bits_per_pixel != 32 || length < pixels * 4)
    return fail(fmt::format("The display's {}-bit pixels are not supported", image->depth));

  const uint8_t* data = xcb_get_image_data(image.get());
  bool msb = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  Capture capture;
  capture.picture.rgba.resize(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = data + i * 4;
    uint8_t* q = reinterpret_cast<uint8_t*>(capture.picture.rgba.data()) + i * 4;
    // The pixel 0x00112233 arrives as 33 22 11 00 with the least significant byte first and as 00
    // 11 22 33 otherwise; both come out as 11 22 33.
    q[0] = msb ? p[1] : p[2];
    q[1] = msb ? p[2] : p[1];
    q[2] = msb ? p[3] : p[0];
    // The fourth byte of the display's pixel is not taken as alpha; the picture is made opaque.
    q[3] = 255;
  }
  capture.picture.width = layout.width;
  capture.picture.height = layout.height;
  capture.screen_width = layout.width;
  capture.screen_height = layout.height;
  return capture;
}

}  // namespace quorbelin::computer::linux
