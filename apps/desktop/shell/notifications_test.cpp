// Notifications on a private session bus, with a notification server written here that records
// each Notify call.
#include "shell/notifications.h"

#include <gtest/gtest.h>

#include <mutex>

#include "shell/testing/bus_service.h"
#include "system/test_bus.h"
#include "system/test_support.h"

namespace quorbelin::desktop::shell {
namespace {

using system::testing::PrivateBus;
using testing::BusService;

struct Notice {
  std::string app, icon, summary, body, entry, image;
};

class NotificationServer {
 public:
  explicit NotificationServer(const PrivateBus& bus)
      : service_(bus.address(), "org.freedesktop.Notifications",
                 {{"/org/freedesktop/Notifications",
                   "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
                   "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
                   "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
                   "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
                   "</method></interface></node>"}},
                 [this](const std::string&, const std::string&, const std::string&, GVariant* p) {
                   Notice n;
                   const gchar *app, *icon, *summary, *body;
                   guint32 replaces;
                   GVariant* hints;
                   g_variant_get(p, "(&su&s&s&s^a&s@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                                 &hints, nullptr);
                   n = {app, icon, summary, body, "", ""};
                   const gchar* value;
                   if (g_variant_lookup(hints, "desktop-entry", "&s", &value)) n.entry = value;
                   if (g_variant_lookup(hints, "image-path", "&s", &value)) n.image = value;
                   g_variant_unref(hints);
                   std::lock_guard lock(mutex_);
                   notices_.push_back(n);
                   return g_variant_new("(u)", guint32(notices_.size()));
                 }) {}

  std::vector<Notice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  std::mutex mutex_;
  std::vector<Notice> notices_;
  BusService service_;
};

TEST(Notifications, ReachTheServerWithTitleBodyAndIcon) {
  std::string why;
  auto bus = PrivateBus::start(why);
  if (!bus) GTEST_SKIP() << why;
  NotificationServer server(*bus);
  notify("Quorbelin", "dev.quorbelin.app", "Task complete", "Fix the build", "/cache/logos/gold.png");
  notify("Quorbelin", "dev.quorbelin.app", "Goal complete", "", std::nullopt);
  ASSERT_TRUE(system::testing::eventually([&] { return server.notices().size() == 2; })) << server.notices().size();
  auto notices = server.notices();
  EXPECT_EQ(notices[0].app, "Quorbelin");
  EXPECT_EQ(notices[0].summary, "Task complete");
  EXPECT_EQ(notices[0].body, "Fix the build");
  EXPECT_EQ(notices[0].icon, "/cache/logos/gold.png");
  EXPECT_EQ(notices[0].image, "/cache/logos/gold.png");
  EXPECT_EQ(notices[0].entry, "dev.quorbelin.app");
  EXPECT_EQ(notices[1].summary, "Goal complete");
  EXPECT_EQ(notices[1].icon, "");
  EXPECT_EQ(notices[1].image, "");
}

// Without a notification service the call returns at once and leaves nothing behind: a server that
// comes later sees only what is sent after it.
TEST(Notifications, WithoutAServerNothingIsShownAndNothingFails) {
  std::string why;
  auto bus = PrivateBus::start(why);
  if (!bus) GTEST_SKIP() << why;
  notify("Quorbelin", "dev.quorbelin.app", "Task complete", "lost", std::nullopt);
  // The bus handles a connection's messages in order: once a later call on the same connection is
  // answered, the notice has been refused.
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(shared, nullptr);
  GVariant* id = g_dbus_connection_call_sync(shared, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);
  g_object_unref(shared);
  NotificationServer server(*bus);
  notify("Quorbelin", "dev.quorbelin.app", "Task complete", "seen", std::nullopt);
  ASSERT_TRUE(system::testing::eventually([&] { return !server.notices().empty(); }));
  EXPECT_EQ(server.notices().size(), 1u);
  EXPECT_EQ(server.notices()[0].body, "seen");
}

TEST(Notifications, WithoutASessionBusNothingFails) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  notify("Quorbelin", "dev.quorbelin.app", "Task complete", "x", std::nullopt);
}

}  // namespace
}  // namespace quorbelin::desktop::shell
