// Test support: a small D-Bus service of the test's own on a private bus. It runs its own main
// context on a thread, owns a well-known name, and answers the method calls of the objects it is
// given through a handler that the test writes.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorbelin::desktop::shell::testing {

class BusService {
 public:
  // Answers one call: the reply's body (a tuple, or null for none); runs on the service's thread.
  using Handler = std::function<GVariant*(const std::string& sender, const std::string& path,
                                          const std::string& method, GVariant* parameters)>;
  // A property's value (null when there is none); runs on the service's thread.
  using Property = std::function<GVariant*(const std::string& path, const std::string& property)>;
  struct Object {
    std::string path;
    std::string introspection;  // "<node><interface name=...>...</interface></node>"
  };

  // Connects to `address`, registers the objects and owns `name`; returns once the name is owned.
  BusService(std::string address, std::string name, std::vector<Object> objects, Handler handler,
             Property property = nullptr);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Runs `task` on the service's thread and waits for it (for signals and calls of its own).
  void run_on_thread(std::function<void(GDBusConnection*)> task);
  bool ready() const { return ready_.load(); }

 private:
  void run();

  std::string address_, name_;
  std::vector<Object> objects_;
  Handler handler_;
  Property property_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::atomic<bool> ready_{false}, failed_{false};
  std::thread thread_;
};

}  // namespace quorbelin::desktop::shell::testing
