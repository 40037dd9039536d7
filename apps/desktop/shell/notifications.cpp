#include "shell/notifications.h"

#include <gio/gio.h>

#include <mutex>

#include "system/launch.h"

namespace quorbelin::desktop::shell {

namespace {

// The session bus, kept for the process's life once reached: the shared connection goes away with
// its last reference, and with it a message not yet written.
GDBusConnection* session_bus() {
  static std::mutex mutex;
  static GDBusConnection* kept = nullptr;
  std::lock_guard lock(mutex);
  if (kept == nullptr && system::launch::session_bus_address()) kept = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return kept;
}

}  // namespace

void notify(const std::string& app_name, const std::string& desktop_entry, const std::string& title,
            const std::string& body, const std::optional<std::string>& icon) {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry.c_str()));
  if (icon) {
    // Servers that ignore the application icon for a file still show the image.
    g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(icon->c_str()));
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Without a callback the call goes out expecting no answer, and no service is started for it: a
  // missing one means no notice.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon ? icon->c_str() : "", title.c_str(),
                                       body.c_str(), &actions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

}  // namespace quorbelin::desktop::shell
