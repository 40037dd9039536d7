/*
 * Reaches the clipboard in two ways: by running wl-paste and wl-copy in a Wayland session, and by
 * asking the owner of the X11 CLIPBOARD selection over Xlib. files and image first ask
 * wayland_types, whose answer decides which of the two ways is used; the other reads and
 * write_text know only Wayland. The bytes read then pass through paths_of_uri_list, encode_png or
 * custom_data_find, except for the suggested name, which is only checked. No state is kept between
 * calls, and kAnswerLimit applies to each wait separately, not to a call as a whole.
 */
#include "clipboard.h"

#include <X11/Xlib.h>
// Xlib names its int result type `Status`, which is the engine's outcome type here.
#undef Status
#include <poll.h>
#include <unistd.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/unicode.h"
#include "base/utf8.h"
#include "system/fs.h"
#include "system/process.h"

namespace quorbelin::desktop::clipboard {

namespace {

using namespace std::chrono_literals;

// How long a clipboard owner gets to answer one request before the read gives up.
constexpr auto kAnswerLimit = 3000ms;

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && *display != '\0';
}

// ---- Wayland, through wl-paste and wl-copy ------------------------------------------------------

std::optional<std::string> wayland_read(std::string_view type) {
  if (!wayland_session()) return std::nullopt;
  system::process::Command paste("wl-paste");
  paste.append({"--no-newline", "--type", type});
  auto out = system::process::run(paste, {.timeout = kAnswerLimit});
  // A timeout or a failing exit drops output already received, so a caller never gets part of a
  // value.
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  return std::move(out->out);
}

// None means that there is no Wayland session or wl-paste failed, and it sends files and image to
// X11. A list, even an empty one, keeps them on Wayland.
std::optional<std::vector<std::string>> wayland_types() {
  if (!wayland_session()) return std::nullopt;
  system::process::Command list("wl-paste");
  list.arg("--list-types");
  auto out = system::process::run(list, {.timeout = kAnswerLimit});
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  std::vector<std::string> types;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) types.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return types;
}

// ---- X11, the CLIPBOARD selection ---------------------------------------------------------------

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// Waits for the next event of `kind` on `window` that `accept` takes, within the answer limit.
template <class Accept>
bool wait_for(Display* display, int kind, Accept accept) {
  // The deadline is set once, so a stream of unrelated events cannot stretch the wait. Events that
  // are not accepted are dropped for good, which callers must allow for.
  auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  for (;;) {
    // The queue is drained before polling because events Xlib has already read no longer make the
    // socket readable.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == kind && accept(event)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd fd{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

// Reads the whole property (and deletes it, which tells an incremental sender to go on).
std::optional<std::string> take_property(Display* display, Window window, Atom property, Atom* type) {
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, and LONG_MAX / 4 asks for the whole value at once; the server
  // deletes a property only when no bytes are left unread.
  if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, type, &format, &count,
                         &after, &data) != Success)
    return std::nullopt;
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
  // Xlib hands 32-bit items as longs; the formats read here are bytes.
  size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
  // A property that does not exist is a success without data and reads like an empty one.
  if (data == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(data), count * unit);
}

std::optional<std::string> x11_read(const char* target_name) {
  std::unique_ptr<Display, DisplayCloser> owner(XOpenDisplay(nullptr));
  Display* display = owner.get();
  if (display == nullptr) return std::nullopt;
  Atom selection = XInternAtom(display, "CLIPBOARD", False);
  if (XGetSelectionOwner(display, selection) == None) return std::nullopt;
  Atom target = XInternAtom(display, target_name, False);
  Atom property = XInternAtom(display, "QUORBELIN_CLIPBOARD", False);
  Atom incremental = XInternAtom(display, "INCR", False);
  // The window is never mapped; it only receives the property and the events. It goes away with
  // the connection, which owner closes on every return.
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // Selected before the request, so that no property change of an incremental transfer is missed.
  XSelectInput(display, window, PropertyChangeMask);
  XConvertSelection(display, selection, target, property, window, CurrentTime);
  XFlush(display);

  Atom answered = None;
  bool notified = wait_for(display, SelectionNotify, [&](const XEvent& e) {
    if (e.xselection.requestor != window || e.xselection.selection != selection) return false;
    answered = e.xselection.property;
    return true;
  });
  // The owner refuses a target by answering with property None.
  if (!notified || answered == None) return std::nullopt;

  Atom type = None;
  auto first = take_property(display, window, property, &type);
  if (!first) return std::nullopt;
  if (type != incremental) return first;

  // An incremental transfer: each new value of the property is the next piece; an empty one ends it.
  std::string whole;
  XFlush(display);
  for (;;) {
    bool arrived = wait_for(display, PropertyNotify, [&](const XEvent& e) {
      // Deleting a piece also raises PropertyNotify, with state PropertyDelete, so only new values
      // count. The notice for the INCR value itself was dropped while waiting for SelectionNotify.
      return e.xproperty.window == window && e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
    });
    // Each piece gets a fresh limit, and a sender that stops midway loses the whole transfer.
    if (!arrived) return std::nullopt;
    auto piece = take_property(display, window, property, &type);
    if (!piece) return std::nullopt;
    XFlush(display);
    if (piece->empty()) return whole;
    whole += *piece;
  }
}

// Decodes to RGBA and encodes again, so the result is PNG whatever format stb_image recognised,
// and bytes it cannot read give none. The size is cast to int, so callers must keep it within
// INT_MAX.
std::optional<std::string> encode_png(const std::string& encoded) {
  int width = 0, height = 0, channels = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(encoded.data()), static_cast<int>(encoded.size()), &width,
                            &height, &channels, 4),
      stbi_image_free);
  if (!pixels || width <= 0 || height <= 0) return std::nullopt;
  std::string png;
  auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  };
  if (stbi_write_png_to_func(sink, &png, width, height, 4, pixels.get(), width * 4) == 0 || png.empty())
    return std::nullopt;
  return png;
}

}  // namespace

Status write_text(std::string_view text) {
  auto failed = [](std::string_view why) { return fail("Could not copy: " + std::string(why)); };
  if (!wayland_session()) return failed("WAYLAND_DISPLAY is not set, so there is no Wayland compositor to copy to");
  // wl-copy stays behind to serve the text; its streams are not piped, so nothing waits for it.
  system::process::Command copy("wl-copy");
  copy.streams(system::process::Stdio::Pipe, system::process::Stdio::Null, system::process::Stdio::Null);
  auto child = system::process::spawn(copy);
  if (!child) return failed(child.error().not_found() ? "wl-copy is not installed" : child.error().message);
  system::process::Fd in = std::move(child->in);
  system::fs::write_all(in.get(), text);  // a failed write shows in how wl-copy ends, below
  // Closing the pipe gives wl-copy its end of input; left open, it would go on reading until the
  // limit ran out.
  in.reset();
  auto status = child->wait_for(kAnswerLimit);
  if (!status) {
    child->kill();
    return failed("wl-copy did not answer");
  }
  if (!status->success()) return failed("wl-copy ended with " + status->text());
  return {};
}

std::vector<std::string> files() {
  std::optional<std::string> list;
  if (auto types = wayland_types(); types && std::ranges::find(*types, "text/uri-list") != types->end())
    list = wayland_read("text/uri-list");
  else if (!types)
    list = x11_read("text/uri-list");
  return list ? paths_of_uri_list(*list) : std::vector<std::string>{};
}

std::optional<std::string> image() {
  std::optional<std::string> encoded;
  if (auto types = wayland_types()) {
    if (std::ranges::find(*types, "image/png") != types->end()) encoded = wayland_read("image/png");
  } else {
    encoded = x11_read("image/png");
  }
  // The upper bound keeps encode_png's cast to int exact.
  if (!encoded || encoded->empty() || encoded->size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  return encode_png(*encoded);
}

std::optional<std::string> image_name() {
  auto bytes = wayland_read("application/x-kde-suggestedfilename");
  // Trimming is only a test here: the name is returned with its white space, and invalid UTF-8 is
  // refused, not repaired.
  if (!bytes || !utf8::is_valid(*bytes) || unicode::trim(*bytes).empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> editor_data() {
  auto bytes = wayland_read("chromium/x-web-custom-data");
  if (!bytes) return std::nullopt;
  return custom_data_find(*bytes, "vscode-editor-data");
}

}  // namespace quorbelin::desktop::clipboard
