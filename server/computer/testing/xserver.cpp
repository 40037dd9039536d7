/*
 * Gives a test its own X display, with xcb clients that paint coloured windows on it and record
 * the input it delivers. Starting the server spawns Xvfb, reads the chosen display number from a
 * pipe and points the process's DISPLAY and XAUTHORITY at it; destroying that server restores
 * both. The painter and the recorder connect by display name, so the server has to be up first.
 * The recorder runs a thread that appends events under a mutex, while its waiting methods sleep on
 * a condition variable that the thread signals.
 */
#include "computer/testing/xserver.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace quorbelin::computer::testing {

namespace fs = std::filesystem;
namespace process = system::process;

namespace {

// Copies the value, because a later setenv may invalidate the pointer getenv returned. An unset
// variable stays distinct from an empty one.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void put_env(const char* name, const std::optional<std::string>& value) {
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

}  // namespace

std::unique_ptr<XServer> XServer::start(Options options, std::string& why) {
  std::unique_ptr<XServer> server(new XServer);
  // The process id separates test processes running at once, and the clock count separates servers
  // started one after another in the same process.
  server->dir_ = fs::temp_directory_path() / ("quorbelin-x-" + std::to_string(getpid()) + "-" +
                                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(server->dir_);
  process::Command xvfb("Xvfb");
  // With -displayfd 1 Xvfb picks a free display itself and writes its number to standard output,
  // which is why that stream is a pipe. With -noreset it keeps its state when the last client
  // disconnects.
  xvfb.append({"-displayfd", "1", "-screen", "0",
               std::to_string(options.width) + "x" + std::to_string(options.height) + "x" + std::to_string(options.depth),
               "-nolisten", "tcp", "-noreset"});
  if (!options.randr) xvfb.append({"-extension", "RANDR"});
  xvfb.streams(process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null).dies_with_parent();
  auto child = process::spawn(xvfb);
  if (!child) {
    why = "Xvfb could not start: " + child.error().message + " (package xvfb)";
    return nullptr;
  }
  std::string number;
  // The number may arrive in pieces, so only the newline ends it. Polling in 200 ms slices lets
  // the 20 second deadline be checked while Xvfb stays quiet.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;) {
    pollfd p{child->out.get(), POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[32];
    ssize_t n = read(child->out.get(), buffer, sizeof buffer);
    // At end of file no newline can follow, so this leaves at once for the failure branch below
    // instead of using up the deadline.
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  if (number.find('\n') == std::string::npos) {
    // The child has not been moved into the server yet, so the destructor would not end or reap
    // it.
    child->kill();
    child->wait();
    why = "Xvfb did not say which display it took";
    return nullptr;
  }
  // Output of "5" and a newline becomes ":5".
  server->display_ = ":" + number.substr(0, number.find('\n'));
  server->child_ = std::move(*child);
  server->old_display_ = env("DISPLAY");
  server->old_authority_ = env("XAUTHORITY");
  setenv("DISPLAY", server->display_.c_str(), 1);
  setenv("XAUTHORITY", (server->dir_ / "Xauthority").c_str(), 1);
  return server;
}

XServer::~XServer() {
  if (child_) {
    child_->kill();
    child_->wait();
  }
  put_env("DISPLAY", old_display_);
  put_env("XAUTHORITY", old_authority_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

bool XServer::run(const std::vector<std::string>& args) const {
  // The first element is the program, and at() throws on an empty list. False covers both a
  // program that could not be run and one that reported failure.
  process::Command command(args.at(0));
  command.append(std::vector<std::string>(args.begin() + 1, args.end())).set_env("DISPLAY", display_);
  auto out = process::run(command, {.timeout = std::chrono::seconds(20)});
  return out && out->status.success();
}

Painter::Painter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}

// The X server destroys a client's windows when its connection closes, so the painted areas
// disappear here.
Painter::~Painter() { xcb_disconnect(c_); }

void Painter::paint(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t rgb) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  xcb_window_t window = xcb_generate_id(c_);
  // The values must follow the order of the mask bits: back pixel first, then override redirect,
  // which keeps a window manager from placing or framing the window.
  uint32_t values[] = {rgb, 1};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen->root, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(c_, window);
  // A width and height of zero extend the area to the window's far edges, so all of it takes the
  // background colour.
  xcb_clear_area(c_, 0, window, 0, 0, 0, 0);
  // The reply arrives only after the server has handled the requests before it, so the window is
  // painted when this method returns. The reply is malloc'ed by xcb and freed here.
  free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::unique_ptr<Recorder> Recorder::open(const std::string& display) {
  std::unique_ptr<Recorder> r(new Recorder);
  r->c_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect reports failure through this check, not through a null pointer. The recorder is
  // then destroyed without a thread, hence the joinable test in its destructor.
  if (xcb_connection_has_error(r->c_)) return nullptr;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(r->c_)).data;
  r->window_ = xcb_generate_id(r->c_);
  uint32_t values[] = {screen->white_pixel, 1,
                       XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                           XCB_EVENT_MASK_KEY_RELEASE};
  xcb_create_window(r->c_, XCB_COPY_FROM_PARENT, r->window_, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(r->c_, r->window_);
  free(xcb_get_input_focus_reply(r->c_, xcb_get_input_focus(r->c_), nullptr));
  // X accepts the focus only for a viewable window, so mapping has to come first.
  xcb_set_input_focus(r->c_, XCB_INPUT_FOCUS_POINTER_ROOT, r->window_, XCB_CURRENT_TIME);
  r->refresh_map();
  free(xcb_get_input_focus_reply(r->c_, xcb_get_input_focus(r->c_), nullptr));
  // Started last, so the loop finds the window and the keyboard map ready. The raw pointer stays
  // valid when the unique_ptr is moved to the caller.
  r->thread_ = std::thread([p = r.get()] { p->loop(); });
  return r;
}

Recorder::~Recorder() {
  // A message to the window ends the loop.
  xcb_client_message_event_t quit{};
  quit.response_type = XCB_CLIENT_MESSAGE;
  quit.format = 32;
  quit.window = window_;
  // This type tells the loop to quit; the marker sent by settle uses INTEGER and lets it go on.
  quit.type = XCB_ATOM_STRING;
  // An empty event mask delivers the event to the client that created the window, which is this
  // same connection.
  xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&quit));
  xcb_flush(c_);
  if (thread_.joinable()) thread_.join();
  xcb_disconnect(c_);
}

namespace {

// The keyboard map as the display holds it now: the first key code, keysyms per code, the rows.
std::tuple<uint8_t, uint8_t, std::vector<uint32_t>> fetch_map(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Key codes 8 to 255 give 248, which fits the byte the request takes.
  uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto* reply = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  if (!reply) return {setup->min_keycode, 0, {}};
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  std::tuple<uint8_t, uint8_t, std::vector<uint32_t>> map{
      setup->min_keycode, reply->keysyms_per_keycode,
      std::vector<uint32_t>(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply))};
  free(reply);
  return map;
}

}  // namespace

void Recorder::refresh_map() {
  // Fetched before locking, so the mutex is not held during a round trip to the server.
  auto [first, per, map] = fetch_map(c_);
  std::lock_guard lock(mutex_);
  first_code_ = first;
  per_code_ = per;
  map_ = std::move(map);
}

void Recorder::loop() {
  // Null means the connection failed, which ends the thread as the quit message does.
  while (xcb_generic_event_t* event = xcb_wait_for_event(c_)) {
    // The high bit marks events made by SendEvent. A client message arrives as 161 and becomes 33
    // here, so it matches its constant.
    uint8_t type = event->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
      refresh_map();
    } else if (type == XCB_CLIENT_MESSAGE) {
      auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      bool quit = message->type == XCB_ATOM_STRING;
      {
        std::lock_guard lock(mutex_);
        marked_ = true;
      }
      changed_.notify_all();
      free(event);
      if (quit) return;
      continue;
    } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS ||
               type == XCB_BUTTON_RELEASE) {
      // Key and button events share their layout.
      auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);
      std::lock_guard lock(mutex_);
      uint32_t keysym = 0;
      if ((type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) && e->detail >= first_code_) {
        // With a first code of 8 and 7 keysyms per code, key code 38 starts at index 210. Buttons
        // and codes outside the map keep keysym 0.
        size_t i = size_t(e->detail - first_code_) * per_code_;
        if (i < map_.size()) keysym = map_[i];
      }
      events_.push_back({type, e->detail, e->state, e->root_x, e->root_y, keysym});
      changed_.notify_all();
    }
    free(event);
  }
}

std::vector<Event> Recorder::wait(size_t count) {
  std::unique_lock lock(mutex_);
  // On timeout the result holds fewer than `count` events; it may also hold more, since everything
  // recorded is returned.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
  return events_;
}

std::vector<Event> Recorder::settle() {
  {
    std::lock_guard lock(mutex_);
    // Cleared before sending, so a marker from an earlier call cannot satisfy this wait.
    marked_ = false;
  }
  xcb_client_message_event_t mark{};
  mark.response_type = XCB_CLIENT_MESSAGE;
  mark.format = 32;
  mark.window = window_;
  mark.type = XCB_ATOM_INTEGER;
  // The marker queues behind the input already delivered to this connection, so once the loop sees
  // it, those events have been recorded.
  xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&mark));
  xcb_flush(c_);
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return marked_; });
  return events_;
}

std::pair<int16_t, int16_t> Recorder::pointer() {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen->root), nullptr);
  std::pair<int16_t, int16_t> at{reply ? reply->root_x : -1, reply ? reply->root_y : -1};
  free(reply);
  return at;
}

// Asks the server afresh instead of using the cached rows that code_of searches.
std::vector<uint32_t> Recorder::keyboard_map() { return std::get<2>(fetch_map(c_)); }

uint8_t Recorder::code_of(uint32_t keysym) {
  std::lock_guard lock(mutex_);
  // Steps by whole rows, so just the first keysym of each code is compared: index 210 with 7 per
  // code and a first code of 8 gives 38. A row size of zero would never advance, so it skips the
  // loop. The result 0 means not found, as X key codes start at 8.
  for (size_t i = 0; per_code_ && i < map_.size(); i += per_code_)
    if (map_[i] == keysym) return static_cast<uint8_t>(first_code_ + i / per_code_);
  return 0;
}

}  // namespace quorbelin::computer::testing
