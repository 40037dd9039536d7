// Notifications on a private session bus, with the tests' notification server that records each
// Notify call.
#include "shell/notifications.h"

#include <gtest/gtest.h>

#include "shell/testing/desktop_services.h"
#include "system/test_bus.h"
#include "system/test_support.h"

namespace quorbelin::desktop::shell {
namespace {

using system::testing::PrivateBus;
using testing::NotificationServer;

TEST(Notifications, ReachTheServerWithTitleBodyAndIcon) {
  std::string why;
  auto bus = PrivateBus::start(why);
  if (!bus) GTEST_SKIP() << why;
  NotificationServer server(bus->address());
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
  NotificationServer server(bus->address());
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
