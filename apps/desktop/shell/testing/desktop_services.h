// Test support: the desktop's side of the session bus, written in the tests. A notification server
// that records each Notify call, a StatusNotifierWatcher that reports a host (or none) and records
// the items registered, and the calls a desktop's panel makes on an item and its menu
// (com.canonical.dbusmenu).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/testing/bus_service.h"

namespace quorbelin::desktop::shell::testing {

struct Notice {
  std::string app, icon, summary, body, entry, image;
};

// org.freedesktop.Notifications on the bus at `address`.
class NotificationServer {
 public:
  explicit NotificationServer(const std::string& address);
  std::vector<Notice> notices();

 private:
  std::mutex mutex_;
  std::vector<Notice> notices_;
  BusService service_;
};

// org.kde.StatusNotifierWatcher on the bus at `address`, with a registered host when `host`.
class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher(const std::string& address, bool host);

  struct Item {
    std::string name, path;
  };
  std::vector<Item> items();

 private:
  bool host_;
  std::mutex mutex_;
  std::vector<Item> items_;
  BusService service_;
};

// A method call to `name` and its answer (an empty tuple when it failed). The tray's own tests
// serve the item from the test's main loop and so call asynchronously while pumping it; a test of
// another process's tray simply waits.
using BusCall = std::function<GVariant*(const std::string& name, const std::string& path, const char* interface,
                                        const char* method, GVariant* args)>;
BusCall waiting_call(GDBusConnection* connection);

// A string (or object path) property of the item; empty when it has none.
std::string item_property(const BusCall& call, const StatusNotifierWatcher::Item& item, const char* property);
// The item's menu as a panel shows it: each entry's id and label, in order.
std::vector<std::pair<int, std::string>> menu_entries(const BusCall& call, const StatusNotifierWatcher::Item& item,
                                                      const std::string& menu);
// A click on the menu entry `id`.
void click_menu(const BusCall& call, const StatusNotifierWatcher::Item& item, const std::string& menu, int id);
// A click on the entry labelled `label` of the item's menu, as a person chooses it in the panel, over
// the session bus and waiting for each answer; false when there is no bus or no such entry.
bool choose_in_menu(const StatusNotifierWatcher::Item& item, const std::string& label);

}  // namespace quorbelin::desktop::shell::testing
