// Test support: a stand-in for the desktop's screenshot portal on a private session bus, which answers
// as the test tells it.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "system/process.h"
#include "system/test_bus.h"

namespace quorbelin::computer::testing {

using system::testing::PrivateBus;

class FakePortal {
 public:
  enum class Answer {
    Picture,      // code 0 and a file:// uri of `picture`
    Denied,       // code 1
    Failed,       // code 2
    NoUri,        // code 0 without "uri"
    NumberUri,    // code 0, "uri" an int32
    OtherHost,    // code 0, "file://otherhost/…"
    Silent,       // no Response at all
  };
  // Owns org.freedesktop.portal.Desktop on the bus. With `impostor`, another connection sends a
  // Response naming `decoy` on the request path before the portal answers the call.
  FakePortal(const std::string& address, Answer answer, std::filesystem::path picture, bool impostor = false,
             std::filesystem::path decoy = {});
  ~FakePortal();
  bool ready() const { return ready_; }
  int calls() const { return calls_; }

 private:
  void run();
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  std::string address_;
  Answer answer_;
  std::filesystem::path picture_, decoy_;
  bool impostor_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* portal_ = nullptr;
  GDBusConnection* other_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<int> calls_{0};
  std::thread thread_;
};

// Writes a PNG of `width` × `height` whose pixel (x, y) is (x mod 256, y mod 256, 7, 255).
void write_png(const std::filesystem::path& path, int width, int height);

}  // namespace quorbelin::computer::testing

namespace quorbelin::computer::testing {

// A real Wayland desktop's screenshot road on `bus`: sway with one headless output painted
// `background`, PipeWire (the wlroots portal will not start without it), the wlroots and GTK portal
// back ends (the GTK one answers the access checks the screenshot portal needs) and
// xdg-desktop-portal itself. While it lives WAYLAND_DISPLAY names sway's socket. sway refuses to run
// as root, so a root test starts it as nobody.
class WaylandDesktop {
 public:
  // None, with the reason in `why`, when a program is missing or a piece never comes up.
  static std::unique_ptr<WaylandDesktop> start(const PrivateBus& bus, const std::string& background,
                                               std::string& why);
  ~WaylandDesktop();

 private:
  WaylandDesktop() = default;
  system::testing::TempDir dir_;
  std::vector<system::process::Child> children_;
  std::optional<std::string> old_display_;
};

}  // namespace quorbelin::computer::testing
