// The tray on a private session bus, with the tests' StatusNotifierWatcher: it reports a host (or
// none) and records the items registered; the item's menu is driven over com.canonical.dbusmenu as
// a desktop's panel does.
#include "shell/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <thread>

#include "computer/testing/xserver.h"
#include "shell/notifications.h"
#include "shell/testing/desktop_services.h"
#include "system/test_bus.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::desktop::shell {
namespace {

using system::testing::PrivateBus;
using Watcher = testing::StatusNotifierWatcher;

TEST(Tray, WithoutAWatcherThereIsNoTray) {
  std::string why;
  auto bus = PrivateBus::start(why);
  if (!bus) GTEST_SKIP() << why;
  auto tray = Tray::create("main", "Quorbelin", "", {{"quit", "Quit"}}, nullptr);
  ASSERT_FALSE(tray);
  EXPECT_TRUE(tray.error().starts_with("no StatusNotifier watcher on the session bus")) << tray.error();
}

TEST(Tray, AWatcherWithoutAHostIsNoTray) {
  std::string why;
  auto bus = PrivateBus::start(why);
  if (!bus) GTEST_SKIP() << why;
  Watcher watcher(bus->address(), false);
  auto tray = Tray::create("main", "Quorbelin", "", {{"quit", "Quit"}}, nullptr);
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "no StatusNotifier host is registered on the session bus");
  EXPECT_TRUE(watcher.items().empty());
}

// Without a session bus in the environment there is no tray, and none is looked for: GLib would run
// dbus-launch to find one (forking the whole application), and a stand-in on PATH shows whether it
// was run. The notifications, which share the rule, send nothing either.
TEST(Tray, WithoutASessionBusNoneIsLookedFor) {
  system::testing::TempDir dir;
  const auto marker = dir / "dbus-launch-ran";
  system::testing::write_script(dir / "dbus-launch", "touch '" + marker.string() + "'; exit 1");
  system::testing::SavedEnv saved({"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PATH", "DISPLAY"});
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ::setenv("PATH", dir.path().c_str(), 1);
  ::setenv("DISPLAY", ":0", 0);  // GLib looks for a bus through X11's autolaunch only with a display
  auto tray = Tray::create("main", "Quorbelin", "", {{"quit", "Quit"}}, nullptr);
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "no session bus");
  notify("Quorbelin", "quorbelin", "Task complete", "a chat", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "dbus-launch was run";
}

// Runs the main context until `done` or the time is up.
bool pump_until(const std::function<bool()>& done) {
  return system::testing::eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return done();
  });
}

// A call to the item, served by this thread's main loop: made asynchronously while the loop is pumped.
testing::BusCall pumped_call(GDBusConnection* c) {
  return [c](const std::string& name, const std::string& path, const char* interface, const char* method,
             GVariant* args) {
    GVariant* answer = nullptr;
    g_dbus_connection_call(
        c, name.c_str(), path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          *static_cast<GVariant**>(data) = v ? v : g_variant_new("()");
        },
        &answer);
    pump_until([&] { return answer != nullptr; });
    return answer;
  };
}

TEST(Tray, TheItemAndItsMenuAsAPanelSeesThem) {
  std::string why;
  auto bus = PrivateBus::start(why);
  if (!bus) GTEST_SKIP() << why;
  auto x = computer::testing::XServer::start({}, why);
  if (!x) GTEST_SKIP() << why;
  // The test's bus has no accessibility bus, and GTK's bridge to it leaks what it set up when it
  // finds none; the tray has nothing to do with it.
  setenv("NO_AT_BRIDGE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open the test's display";
  Watcher watcher(bus->address(), true);
  std::vector<std::string> chosen;
  // The host is found on another thread, as the application's start-up does; the tray is made here.
  std::optional<Result<Tray::Host>> host;
  std::thread([&] { host.emplace(Tray::find_host()); }).join();
  auto tray = *host ? Tray::create(std::move(**host), "main", "Quorbelin", "", {{"show", "Show Quorbelin"}, {"quit", "Quit"}},
                                   [&](const std::string& id) { chosen.push_back(id); })
                    : std::unexpected(host->error());
  if (!tray && tray.error().starts_with("no tray library could be loaded"))
    GTEST_SKIP() << tray.error() << " (package libayatana-appindicator3-1)";
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); })) << "the item never registered";
  Watcher::Item item = watcher.items()[0];
  GDBusConnection* c = bus->connect();
  ASSERT_NE(c, nullptr);
  testing::BusCall call = pumped_call(c);
  EXPECT_EQ(testing::item_property(call, item, "Id"), "main");
  EXPECT_EQ(testing::item_property(call, item, "Title"), "Quorbelin");
  std::string menu = testing::item_property(call, item, "Menu");
  ASSERT_FALSE(menu.empty());
  auto entries = testing::menu_entries(call, item, menu);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, "Show Quorbelin");
  EXPECT_EQ(entries[1].second, "Quit");

  testing::click_menu(call, item, menu, entries[1].first);
  ASSERT_TRUE(pump_until([&] { return chosen.size() == 1; }));
  testing::click_menu(call, item, menu, 9999);  // no such item
  testing::click_menu(call, item, menu, entries[0].first);
  ASSERT_TRUE(pump_until([&] { return chosen.size() == 2; }));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "show"}));
  g_object_unref(c);
}

}  // namespace
}  // namespace quorbelin::desktop::shell
