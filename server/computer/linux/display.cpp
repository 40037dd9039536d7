/*
 * Opens the X connection and turns its failures into sentences. open() gets both the connection
 * and the screen number from the display name; screen() later looks that number up in the set-up
 * data, and error_text() words what went wrong with a request sent over the connection.
 */
#include "computer/linux/display.h"

#include <fmt/format.h>

#include <cstdlib>

namespace quorbelin::computer::linux {

namespace {

std::string connection_error(int code, const char* name) {
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR: return fmt::format("the display name \"{}\" is not valid", name);
    case XCB_CONN_CLOSED_INVALID_SCREEN: return fmt::format("the display \"{}\" has no such screen", name);
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "the display lacks an extension this needs";
    default: return fmt::format("no X server answers at \"{}\"", name);
  }
}

}  // namespace

Result<Display> Display::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail("DISPLAY is not set");
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(name, &screen);
  if (int code = xcb_connection_has_error(connection)) {
    // xcb_connect gives back a connection object even when it fails, and that object has to be
    // freed too.
    xcb_disconnect(connection);
    return fail(connection_error(code, name));
  }
  return Display(connection, screen);
}

Display::~Display() {
  if (connection_) xcb_disconnect(connection_);
}

const xcb_screen_t* Display::screen() const {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // The set-up lists its screens in number order, so the count i is the screen number.
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i)
    if (i == screen_number_) return it.data;
  return nullptr;
}

std::string Display::error_text(const xcb_generic_error_t* error) const {
  if (error) return fmt::format("the display answered with X error {}", error->error_code);
  if (xcb_connection_has_error(connection_)) return "the connection to the display broke";
  return "the display gave no answer";
}

}  // namespace quorbelin::computer::linux
