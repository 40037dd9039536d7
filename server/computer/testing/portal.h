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
