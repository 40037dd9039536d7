/*
 * Starts throwaway daemons for tests and asks them questions over D-Bus. A bus comes first: its
 * daemon listens inside a temporary folder, reports its address through a pipe, and that address
 * goes into this process's environment. The keyring daemon is then started against the same
 * address and polled until it offers a default collection. Both start functions return null with a
 * reason on failure, and both destructors kill and reap their daemon. The bus must therefore
 * outlive a keyring started on it.
 */
#include "system/test_bus.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "system/fs.h"

namespace quorbelin::system::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<PrivateBus> PrivateBus::start(std::string& why) {
  std::unique_ptr<PrivateBus> bus(new PrivateBus);
  // The configuration names no service folders, so the bus cannot start anything by itself. The
  // listen entry gives only a folder, and dbus-daemon picks the socket's name in it.
  stdfs::path config = bus->dir_ / "session.conf";
  write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=" + bus->dir_.path().native() +
                     "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                     "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // With --nofork the daemon stays the direct child, so the destructor's kill and wait reach the
  // real process. The value 1 in --print-address is standard output, which is the pipe read below.
  process::Command cmd("dbus-daemon");
  cmd.append({"--config-file=" + config.native(), "--nofork", "--print-address=1"})
      .streams(process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null)
      .dies_with_parent();
  auto child = process::spawn(cmd);
  if (!child) {
    why = "dbus-daemon cannot start: " + child.error().message + " (package dbus-daemon)";
    return nullptr;
  }
  bus->daemon_ = std::move(*child);
  bus->address_ = read_line(bus->daemon_->out.get(), 60s);
  // read_line can also return its no-answer text or a cut-off line, so the prefix decides whether
  // an address came. The text then goes into the reason.
  if (!bus->address_.starts_with("unix:")) {
    why = "dbus-daemon gave no address: " + bus->address_;
    return nullptr;
  }
  // The old value is copied before setenv, which may invalidate the pointer that getenv returned.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus->old_address_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address_.c_str(), 1);
  return bus;
}

PrivateBus::~PrivateBus() {
  // The daemon is gone before the members are destroyed, so the folder with its socket is removed
  // only after the process has ended.
  if (daemon_) {
    daemon_->kill();
    daemon_->wait();
  }
  if (old_address_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
  else if (!address_.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Opens a new connection on each call instead of GLib's shared one, so a caller can drop it
// without affecting others. The message bus flag makes GLib send the Hello call that a bus expects
// before it serves a client.
GDBusConnection* PrivateBus::connect() const {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &error);
  // The error's text is dropped, and a null connection is the only sign of failure.
  if (error) g_error_free(error);
  return c;
}

// Asks the bus itself over a short-lived connection. False can mean no owner, no connection or a
// failed call, so it suits polling better than diagnosis.
bool PrivateBus::has_owner(const char* name) const {
  GDBusConnection* c = connect();
  if (!c) return false;
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(c);
  return owned;
}

namespace {

// Whether the store answers with a default collection, where new items go.
bool has_default(const PrivateBus& bus) {
  // Asking for the owner first avoids a method call to a name nobody holds, which is the usual
  // state while the daemon starts.
  if (!bus.has_owner(kSecretsName)) return false;
  GDBusConnection* c = bus.connect();
  if (!c) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      c, kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
      g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  bool found = false;
  if (reply) {
    const char* path = nullptr;
    // The & makes path point into the reply instead of copying it, so it must be compared before
    // the reply is released. The Secret Service answers "/" for an alias that has no collection.
    g_variant_get(reply, "(&o)", &path);
    found = path && std::string_view(path) != "/";
    g_variant_unref(reply);
  }
  g_object_unref(c);
  return found;
}

}  // namespace

// Gives the daemon its own HOME and runtime folder, so it does not touch the user's keyrings or
// control socket. It returns only once new items have a collection to go to.
std::unique_ptr<Keyring> Keyring::start(const PrivateBus& bus, const stdfs::path& home, std::string& why) {
  std::unique_ptr<Keyring> keyring(new Keyring);
  ::chmod(keyring->runtime_.path().c_str(), 0700);
  process::Command cmd("gnome-keyring-daemon");
  // In the foreground the daemon stays the child that the destructor kills, and --unlock makes it
  // take the password from standard input.
  cmd.append({"--foreground", "--unlock", "--components=secrets"})
      .set_env("HOME", home.native())
      .set_env("XDG_RUNTIME_DIR", keyring->runtime_.path().native())
      .set_env("DBUS_SESSION_BUS_ADDRESS", bus.address())
      .streams(process::Stdio::Pipe, process::Stdio::Null, process::Stdio::Null)
      .dies_with_parent();
  auto child = process::spawn(cmd);
  if (!child) {
    why = "gnome-keyring-daemon cannot start: " + child.error().message + " (package gnome-keyring)";
    return nullptr;
  }
  keyring->daemon_ = std::move(*child);
  system::fs::write_all(keyring->daemon_->in.get(), "quorbelin");
  // Closing the pipe gives the daemon the end of input, which completes the password.
  keyring->daemon_->in.reset();
  auto& daemon = *keyring->daemon_;
  // The wait also ends when the daemon exits, so an early crash does not cost the full limit. That
  // makes a true answer ambiguous, and has_default is asked once more to tell the two cases apart.
  if (!eventually([&] { return has_default(bus) || daemon.try_wait().has_value(); }) || !has_default(bus)) {
    why = "gnome-keyring-daemon never offered a default keyring on the bus";
    return nullptr;
  }
  return keyring;
}

Keyring::~Keyring() {
  if (daemon_) {
    daemon_->kill();
    daemon_->wait();
  }
}

}  // namespace quorbelin::system::testing
