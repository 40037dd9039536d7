// The real window on the desktop: the chosen logo as the window's icon (after "save_settings" and
// after a restart), and without a tray the warning in "main.log" and a close from the window
// manager ending the application.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "shell/webdriver.h"

namespace {

namespace fs = std::filesystem;
using quorbelin::webdriver::json;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// The main window's X id, as xwininfo names it.
std::string window_id() {
  std::string tree = output_of("xwininfo -root -tree");
  size_t named = tree.find("\"Quorbelin\"");
  if (named == std::string::npos) return "";
  size_t start = tree.rfind("0x", named);
  return tree.substr(start, tree.find(' ', start) - start);
}

// The colour (0xRRGGBB) of the first (256 x 256) icon of _NET_WM_ICON in the middle of the cube's
// top face; 0 when there is none.
unsigned long top_face_colour(const std::string& id) {
  std::string icons = output_of("xprop -len 1000000 -notype -id " + id + " 32c _NET_WM_ICON");
  std::vector<unsigned long> numbers;
  for (size_t at = icons.find('='); at != std::string::npos && at + 1 < icons.size(); at = icons.find(',', at + 1))
    numbers.push_back(std::strtoul(icons.c_str() + at + 1, nullptr, 10));
  if (numbers.size() < 2 + 256 * 256 || numbers[0] != 256) return 0;
  return numbers[2 + 70 * 256 + 128] & 0xffffff;
}

class DesktopWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void settings_ready() {
    wait_until("return true", [&](const json&) { return page_call("get_settings").contains("ok"); });
  }
  json save_logo(const std::string& logo) {
    json settings = page_call("get_settings")["ok"];
    settings["logo"] = logo;
    return page_call("save_settings", {{"settings", settings}});
  }
  unsigned long wait_for_colour(unsigned long wanted) {
    unsigned long seen = 0;
    for (int i = 0; i < 600 && seen != wanted; ++i) {
      seen = top_face_colour(window_id());
      if (seen != wanted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return seen;
  }
};

TEST_F(DesktopWindow, TheChosenLogoIsTheWindowsIconAfterSavingAndAfterARestart) {
  if (delegated_) return;
  start(QUORBELIN_APP);
  settings_ready();
  EXPECT_EQ(wait_for_colour(0xE83CF0), 0xE83CF0u) << "the default logo, flare, is the window's icon";
  EXPECT_EQ(save_logo("gold"), json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for_colour(0xFFE08A), 0xFFE08Au);
  stop();
  start(QUORBELIN_APP);
  settings_ready();
  EXPECT_EQ(wait_for_colour(0xFFE08A), 0xFFE08Au);
}

TEST_F(DesktopWindow, WithoutATrayClosingTheWindowEndsTheApplication) {
  if (delegated_) return;
  start(QUORBELIN_APP);
  settings_ready();
  // The log is written behind the application's back; it gets there soon after set-up.
  fs::path logs = home_ / ".local/state/quorbelin/logs";
  const std::string warning = "system tray unavailable, closing the window quits: no StatusNotifier watcher";
  std::string text;
  for (int i = 0; i < 600 && text.find(warning) == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream log(fs::directory_iterator(logs)->path() / "main.log");
    text.assign(std::istreambuf_iterator<char>(log), {});
  }
  EXPECT_NE(text.find(warning), std::string::npos) << text;

  // The window manager's close button: WM_DELETE_WINDOW to the window, as a client message.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = std::strtoul(window_id().c_str(), nullptr, 16);
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data),
            Success);
  ASSERT_EQ(count, 1u);
  pid_t pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &close);
  XFlush(display);
  XCloseDisplay(display);
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = kill(pid, 0) != 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << "the application still runs after its window closed";
}

}  // namespace
