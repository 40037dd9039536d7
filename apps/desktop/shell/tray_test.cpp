// The tray on a private session bus, with a StatusNotifierWatcher written here: it reports a host
// (or none) and records the items registered; the item's menu is driven over
// com.canonical.dbusmenu as a desktop's panel does.
#include "shell/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>

#include "computer/testing/xserver.h"
#include "shell/testing/bus_service.h"
#include "system/test_bus.h"
#include "system/test_support.h"

namespace quorbelin::desktop::shell {
namespace {

using system::testing::PrivateBus;
using testing::BusService;

class Watcher {
 public:
  Watcher(const PrivateBus& bus, bool host)
      : host_(host),
        service_(
            bus.address(), "org.kde.StatusNotifierWatcher",
            {{"/StatusNotifierWatcher",
              "<node><interface name='org.kde.StatusNotifierWatcher'>"
              "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
              "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
              "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
              "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
              "<property name='ProtocolVersion' type='i' access='read'/>"
              "</interface></node>"}},
            [this](const std::string& sender, const std::string&, const std::string& method, GVariant* p) -> GVariant* {
              if (method == "RegisterStatusNotifierItem") {
                const gchar* item;
                g_variant_get(p, "(&s)", &item);
                std::lock_guard lock(mutex_);
                // An item names itself by its object path or by its bus name.
                items_.push_back(item[0] == '/' ? Item{sender, item} : Item{item, "/StatusNotifierItem"});
              }
              return nullptr;
            },
            [this](const std::string&, const std::string& property) -> GVariant* {
              if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_);
              if (property == "ProtocolVersion") return g_variant_new_int32(0);
              return g_variant_new_strv(nullptr, 0);
            }) {}

  struct Item {
    std::string name, path;
  };
  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  bool host_;
  std::mutex mutex_;
  std::vector<Item> items_;
  BusService service_;
};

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
  Watcher watcher(*bus, false);
  auto tray = Tray::create("main", "Quorbelin", "", {{"quit", "Quit"}}, nullptr);
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "no StatusNotifier host is registered on the session bus");
  EXPECT_TRUE(watcher.items().empty());
}

// Runs the main context until `done` or the time is up.
bool pump_until(const std::function<bool()>& done) {
  return system::testing::eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return done();
  });
}

GVariant* call(GDBusConnection* c, const Watcher::Item& item, const char* path, const char* interface,
               const char* method, GVariant* args) {
  GVariant* answer = nullptr;
  // Served by this thread's main loop: call asynchronously and pump it.
  g_dbus_connection_call(
      c, item.name.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        *static_cast<GVariant**>(data) = v ? v : g_variant_new("()");
      },
      &answer);
  pump_until([&] { return answer != nullptr; });
  return answer;
}

std::string property(GDBusConnection* c, const Watcher::Item& item, const char* name) {
  GVariant* answer = call(c, item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  std::string text;
  if (g_variant_is_of_type(answer, G_VARIANT_TYPE("(v)"))) {
    GVariant* value;
    g_variant_get(answer, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
      text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
  }
  g_variant_unref(answer);
  return text;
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
  Watcher watcher(*bus, true);
  std::vector<std::string> chosen;
  auto tray = Tray::create("main", "Quorbelin", "", {{"show", "Show Quorbelin"}, {"quit", "Quit"}},
                           [&](const std::string& id) { chosen.push_back(id); });
  if (!tray && tray.error().starts_with("no tray library could be loaded"))
    GTEST_SKIP() << tray.error() << " (package libayatana-appindicator3-1)";
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); })) << "the item never registered";
  Watcher::Item item = watcher.items()[0];
  GDBusConnection* c = bus->connect();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(property(c, item, "Id"), "main");
  EXPECT_EQ(property(c, item, "Title"), "Quorbelin");
  std::string menu = property(c, item, "Menu");
  ASSERT_FALSE(menu.empty());

  GVariant* layout = call(c, item, menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(g_variant_is_of_type(layout, G_VARIANT_TYPE("(u(ia{sv}av))")));
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<int, std::string>> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id;
    GVariant* props;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* label = "";
    g_variant_lookup(props, "label", "&s", &label);
    entries.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, "Show Quorbelin");
  EXPECT_EQ(entries[1].second, "Quit");

  auto click = [&](int id) {
    g_variant_unref(call(c, item, menu.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
  };
  click(entries[1].first);
  ASSERT_TRUE(pump_until([&] { return chosen.size() == 1; }));
  click(9999);  // no such item
  click(entries[0].first);
  ASSERT_TRUE(pump_until([&] { return chosen.size() == 2; }));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "show"}));
  g_object_unref(c);
}

}  // namespace
}  // namespace quorbelin::desktop::shell
