// Test support: a session bus of the test's own, and gnome-keyring's secret store on it. The bus has
// no service it could start on demand (the system's service files would start a real keyring, or a
// real portal, on the first call), so only what a test puts on it answers.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::system::testing {

class PrivateBus {
 public:
  // None, with the reason in `why`, when dbus-daemon is missing or gives no address. While the bus
  // lives DBUS_SESSION_BUS_ADDRESS points at it; dropping it puts the old value back.
  static std::unique_ptr<PrivateBus> start(std::string& why);
  ~PrivateBus();
  const std::string& address() const { return address_; }

  // A connection of the test's own to the bus (null when it cannot connect); the caller unrefs it.
  GDBusConnection* connect() const;
  bool has_owner(const char* name) const;

 private:
  PrivateBus() = default;
  TempDir dir_;
  std::optional<process::Child> daemon_;
  std::string address_;
  std::optional<std::string> old_address_;
};

// gnome-keyring's secret store on `bus`, its login keyring made under `home` and unlocked with a
// password read from standard input (an empty one would ask for it on a display).
class Keyring {
 public:
  // None, with the reason in `why`, when the daemon is missing or never offers a default keyring.
  static std::unique_ptr<Keyring> start(const PrivateBus& bus, const std::filesystem::path& home, std::string& why);
  ~Keyring();

 private:
  Keyring() = default;
  TempDir runtime_;
  std::optional<process::Child> daemon_;
};

inline constexpr const char* kSecretsName = "org.freedesktop.secrets";

}  // namespace quorbelin::system::testing
