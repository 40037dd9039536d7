/*
 * Sends pointer and key events as XTEST FakeInput requests, each built by hand and checked before
 * the next. open() reads the keyboard map into map_ and lists the key codes without keysyms in
 * spares_. type() looks each character up with find() and has remap() put a missing one on a spare
 * code, which saves the old row in changed_. The destructor runs restore(), which writes those
 * rows back while the connection is still open.
 */
#include "computer/linux/input.h"

#include <fmt/format.h>
#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include "base/unicode.h"

namespace quorbelin::computer::linux {

namespace {

// Not const: xcb identifies the extension by this object's address and fills in its second field
// on first use.
xcb_extension_t xtest_extension = {"XTEST", 0};
constexpr uint8_t kFakeInput = 2;

// The XTEST FakeInput request as it goes on the wire (36 bytes).
struct FakeInputRequest {
  // The first three fields stay 0 here: xcb_send_request writes the extension's opcode, kFakeInput
  // and the length in units of 4 bytes (36 / 4 = 9) over them.
  uint8_t major = 0;
  uint8_t minor = 0;
  uint16_t length = 0;
  uint8_t type = 0;
  uint8_t detail = 0;
  uint8_t pad0[2] = {};
  uint32_t time = 0;
  xcb_window_t root = 0;
  uint8_t pad1[8] = {};
  int16_t root_x = 0;
  int16_t root_y = 0;
  uint8_t pad2[7] = {};
  uint8_t device = 0;
};
static_assert(sizeof(FakeInputRequest) == 36);

constexpr uint32_t kShift = 0xffe1;  // Shift_L

// Other programs read a changed keyboard map when they are told of the change; a key pressed
// before they have read it would reach them as the key's old meaning (nothing, on a spare code).
constexpr auto kMapSettle = std::chrono::milliseconds(50);

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The keysym of a character: Latin-1 characters are their own keysym, every other one the Unicode
// range; a new line and a tab are the keys that type them.
uint32_t keysym_of(char32_t c) {
  if (c == U'\n' || c == U'\r') return 0xff0d;
  if (c == U'\t') return 0xff09;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<uint32_t>(c);
  // The euro sign U+20AC becomes 0x010020ac, while é (U+00E9) has already left above as plain
  // 0xe9.
  return 0x01000000u | static_cast<uint32_t>(c);
}

// Waits until the display has handled every request sent so far.
void round_trip(xcb_connection_t* c) {
  // What the reply says does not matter. The X server handles one client's requests in order, so
  // an answer to this one means the earlier ones are done.
  Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
}

}  // namespace

// Gives 0, the keysym for "no symbol", for anything outside the map. With first = 8 and per_code =
// 7, level 1 of code 38 is entry (38 - 8) * 7 + 1 = 211.
uint32_t Input::Map::at(uint8_t code, size_t level) const {
  if (code < first || level >= per_code) return 0;
  size_t i = size_t(code - first) * per_code + level;
  return i < keysyms.size() ? keysyms[i] : 0;
}

Result<Input> Input::open() {
  Display display = TRY(Display::open());
  xcb_connection_t* c = display.get();
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xtest_extension);
  if (!xtest || !xtest->present) return fail("the display has no XTEST extension");
  const xcb_screen_t* screen = display.screen();
  if (!screen) return fail("the display has no screen");
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Key codes run from 8 to 255 at the widest, 248 of them, so the count fits in a byte.
  uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_keyboard_mapping_reply_t> reply(
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), &error), &std::free);
  if (!reply) {
    std::string why = display.error_text(error);
    std::free(error);
    return fail("could not read the keyboard map: " + why);
  }
  Map map;
  map.first = setup->min_keycode;
  map.per_code = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  map.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
  xcb_window_t root = screen->root;
  Input input(std::move(display), root, std::move(map));
  // Spare key codes are taken from the top, where layouts leave their gaps.
  for (int code = setup->max_keycode; code >= setup->min_keycode; --code) {
    bool empty = true;
    for (size_t level = 0; level < input.map_.per_code && empty; ++level)
      empty = input.map_.at(static_cast<uint8_t>(code), level) == 0;
    // Pushed from the highest code down, so remap() uses the highest spare first.
    if (empty) input.spares_.push_back(static_cast<uint8_t>(code));
  }
  return input;
}

Input::Input(Input&& other) noexcept
    : display_(std::move(other.display_)),
      root_(other.root_),
      map_(std::move(other.map_)),
      changed_(std::move(other.changed_)),
      spares_(std::move(other.spares_)),
      next_spare_(other.next_spare_),
      closed_(other.closed_) {
  // The rows to put back now belong to the new object; the old one must not run restore() when it
  // is destroyed.
  other.closed_ = true;
}

Input::~Input() {
  // Members are destroyed after this body, so display_ is still connected while restore() uses it.
  if (!closed_) restore();
}

Status Input::fake(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  xcb_connection_t* c = display_.get();
  FakeInputRequest request;
  request.type = type;
  request.detail = detail;
  request.root = root_;
  request.root_x = x;
  request.root_y = y;
  // The fields are the number of iovec parts, the extension, the request's opcode within it, and 1
  // for a request that has no reply.
  static const xcb_protocol_request_t kind = {2, &xtest_extension, kFakeInput, 1};
  iovec parts[4];
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof(request);
  parts[3].iov_base = nullptr;
  parts[3].iov_len = 0;
  // xcb_send_request uses the two entries before the pointer it is given for itself, which is why
  // the request sits in parts[2] and parts[0] and parts[1] stay unset.
  xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &kind)};
  // Waits for the display's verdict, so an event has been handled, or refused, by the time fake()
  // returns.
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  if (!error && !xcb_connection_has_error(c)) return {};
  std::string why = display_.error_text(error);
  std::free(error);
  return fail(why);
}

Status Input::move(int32_t x, int32_t y) {
  // The protocol carries 16-bit positions; the display keeps the pointer on the screen anyway.
  auto clamp = [](int32_t v) {
    // 40000 becomes 32767; a bare cast would wrap it round to -25536.
    return static_cast<int16_t>(std::clamp<int32_t>(v, std::numeric_limits<int16_t>::min(),
                                                    std::numeric_limits<int16_t>::max()));
  };
  return fake(XCB_MOTION_NOTIFY, 0, clamp(x), clamp(y));
}

Status Input::click(uint8_t button) {
  TRY(fake(XCB_BUTTON_PRESS, button));
  return fake(XCB_BUTTON_RELEASE, button);
}

Status Input::scroll(int32_t amount, bool horizontal) {
  uint8_t button = horizontal ? (amount > 0 ? 7 : 6) : (amount > 0 ? 5 : 4);
  // Widened before the sign is turned, since -2147483648 has no positive counterpart in 32 bits.
  // An amount of -3, not horizontal, clicks button 4 three times; 0 clicks nothing.
  uint64_t notches = amount < 0 ? uint64_t(-int64_t(amount)) : uint64_t(amount);
  for (uint64_t i = 0; i < notches; ++i) TRY(click(button));
  return {};
}

Status Input::key(uint8_t code, bool down) { return fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code); }

// Goes through level 0 of every key before level 1 of any, so a key that needs no Shift wins over
// one that does.
std::optional<std::pair<uint8_t, size_t>> Input::find(uint32_t keysym) const {
  size_t codes = map_.per_code ? map_.keysyms.size() / map_.per_code : 0;
  for (size_t level = 0; level < std::min<size_t>(2, map_.per_code); ++level)
    for (size_t i = 0; i < codes; ++i) {
      uint8_t code = static_cast<uint8_t>(map_.first + i);
      if (map_.at(code, level) == keysym) return std::pair{code, level};
    }
  return std::nullopt;
}

Result<uint8_t> Input::remap(uint32_t keysym) {
  if (spares_.empty()) return fail("the keyboard map has no free key to put the character on");
  // Spares are reused in rotation: with three of them, the fourth remap takes the first one again.
  // The character that was there drops out of map_, so find() misses it and it is mapped anew when
  // next needed.
  uint8_t code = spares_[next_spare_++ % spares_.size()];
  size_t start = size_t(code - map_.first) * map_.per_code;
  // try_emplace keeps the row saved first, so a spare code used a second time is still set back to
  // its original keysyms and not to the previous character.
  changed_.try_emplace(code, map_.keysyms.begin() + start, map_.keysyms.begin() + start + map_.per_code);
  std::vector<uint32_t> row(map_.per_code, 0);
  // Both levels carry it, so a held Shift does not change what the key gives.
  for (size_t level = 0; level < std::min<size_t>(2, row.size()); ++level) row[level] = keysym;
  xcb_connection_t* c = display_.get();
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_change_keyboard_mapping_checked(c, 1, code, map_.per_code, row.data()));
  if (error || xcb_connection_has_error(c)) {
    std::string why = display_.error_text(error);
    std::free(error);
    return fail("could not change the keyboard map: " + why);
  }
  // Copied only once the display has accepted the change, so that find() does not report a key the
  // display does not have.
  std::copy(row.begin(), row.end(), map_.keysyms.begin() + start);
  std::this_thread::sleep_for(kMapSettle);
  return code;
}

// A keysym found only on level 1 is remapped as well, because the caller gets a bare key code and
// no word that Shift is needed. On a layout where A is only the shifted a, asking for A therefore
// takes a spare code.
Result<uint8_t> Input::key_for(uint32_t keysym) {
  if (auto found = find(keysym); found && found->second == 0) return found->first;
  return remap(keysym);
}

Status Input::type(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    uint32_t keysym = keysym_of(unicode::decode(text, i, length));
    i += length;
    auto found = find(keysym);
    // remap() puts the keysym on level 0, so no Shift is pressed for it.
    if (!found) found = std::pair{TRY(remap(keysym)), size_t(0)};
    auto [code, level] = *found;
    std::optional<uint8_t> shift;
    if (level == 1) {
      auto shift_key = find(kShift);
      if (!shift_key) return fail("the keyboard map has no Shift key");
      shift = shift_key->first;
      TRY(key(*shift, true));
    }
    // A failure here is kept and not returned at once: Shift may be down, and returning before its
    // release would leave it held for the whole display.
    Status pressed = key(code, true);
    if (pressed) pressed = key(code, false);
    if (shift) {
      Status released = key(*shift, false);
      // The first failure is the one reported; the release of Shift counts only if the key itself
      // went through.
      if (pressed) pressed = released;
    }
    TRY(pressed);
  }
  return {};
}

void Input::restore() {
  // Set before any early return, so the rows are put back at most once.
  closed_ = true;
  xcb_connection_t* c = display_.get();
  if (changed_.empty() || !c || xcb_connection_has_error(c)) return;
  // The last key sent on a changed code is read by its program with the changed map.
  round_trip(c);
  std::this_thread::sleep_for(kMapSettle);
  for (auto& [code, row] : changed_) xcb_change_keyboard_mapping(c, 1, code, map_.per_code, row.data());
  // The changes above are unchecked and may still wait in xcb's buffer; this sends them and waits
  // for them before the connection closes.
  round_trip(c);
}

}  // namespace quorbelin::computer::linux
