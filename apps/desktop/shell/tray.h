// The tray icon: a StatusNotifierItem made by libayatana-appindicator3 (or libappindicator3),
// loaded when the tray is made so that the application starts on desktops without it. The host is
// found on any thread; the tray itself is made and used on the main thread.
//
// A tray counts only where a desktop shows it: a StatusNotifier host must be registered on the
// session bus. Without one the library would fall back to an icon no current desktop shows, and a
// window closed into that tray could never be brought back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorbelin::desktop::shell {

struct TrayItem {
  std::string id;     // reported to `chosen`
  std::string label;  // shown
};

class Tray {
 public:
  struct Library;

  // The session bus with a StatusNotifier host registered on it, and the library loaded. Finding it
  // waits on the bus (up to seconds when a watcher is slow to answer, and without a session bus
  // GLib may start a program to look for one), so it is found on a thread that may wait, never on
  // the main thread while the window is starting.
  class Host {
   public:
    Host(Host&& other) noexcept;
    Host& operator=(Host&&) = delete;
    ~Host();

   private:
    friend class Tray;
    Host(void* bus, const Library* library) : bus_(bus), library_(library) {}
    void* bus_;  // a reference, handed to the tray
    const Library* library_;
  };
  static Result<Host> find_host();

  // Shows an item with this id and title on `host`, its icon the picture file `icon` (none when
  // empty) and a menu of `items`; `chosen` gets the id of an item picked (on the main thread).
  static Result<std::unique_ptr<Tray>> create(Host host, const std::string& id, const std::string& title,
                                              const std::string& icon, const std::vector<TrayItem>& items,
                                              std::function<void(const std::string&)> chosen);
  // The same, finding the host first.
  static Result<std::unique_ptr<Tray>> create(const std::string& id, const std::string& title, const std::string& icon,
                                              const std::vector<TrayItem>& items,
                                              std::function<void(const std::string&)> chosen);
  ~Tray();
  // Shows the picture file `icon` as the tray's icon.
  void set_icon(const std::string& icon);

 private:
  Tray() = default;
  const Library* library_ = nullptr;
  void* indicator_ = nullptr;
  void* menu_ = nullptr;
  // The session bus, held while the tray lives: let go, the process's shared connection would be
  // finalised while the library's own asynchronous connect may be taking that same connection.
  void* bus_ = nullptr;
  std::function<void(const std::string&)> chosen_;
  std::vector<std::string> ids_;
};

}  // namespace quorbelin::desktop::shell
