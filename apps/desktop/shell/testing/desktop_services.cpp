/*
 * Plays the desktop's part on a bus for tests of notifications and tray items. Two servers, each
 * built on a BusService, record what applications send; their handlers run on the service's thread
 * while the test reads copies under a mutex. The remaining functions act as a panel: a BusCall
 * carries each request, item_property() finds the menu's path, menu_entries() lists its entries
 * and click_menu() activates one. A failed call comes back as an empty tuple, so these helpers
 * check an answer's type before they unpack it.
 */
#include "shell/testing/desktop_services.h"

namespace quorbelin::desktop::shell::testing {

// The handler uses mutex_ and notices_ from the service's thread. Both are declared before
// service_, so they exist before that thread starts and outlive it: service_ is destroyed first
// and joins it. Keep that member order.
NotificationServer::NotificationServer(const std::string& address)
    : service_(address, "org.freedesktop.Notifications",
               {{"/org/freedesktop/Notifications",
                 "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
                 "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
                 "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
                 "</method></interface></node>"}},
               [this](const std::string&, const std::string&, const std::string&, GVariant* p) {
                 const gchar *app, *icon, *summary, *body;
                 guint32 replaces;
                 GVariant* hints;
                 // The & formats borrow strings from p, so they are copied into the Notice before
                 // the handler returns. The two null arguments skip the actions and the timeout.
                 // The @ format hands over a reference to the hints, released below.
                 g_variant_get(p, "(&su&s&s&s^a&s@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, &hints,
                               nullptr);
                 Notice n{app, icon, summary, body, "", ""};
                 const gchar* value;
                 // A lookup fails when the key is absent or its value is no string, and the field
                 // then stays empty. The text found belongs to hints, so it is copied before the
                 // unref.
                 if (g_variant_lookup(hints, "desktop-entry", "&s", &value)) n.entry = value;
                 if (g_variant_lookup(hints, "image-path", "&s", &value)) n.image = value;
                 g_variant_unref(hints);
                 std::lock_guard lock(mutex_);
                 notices_.push_back(n);
                 // The id is the number of notices so far: 1 for the first call, 2 for the second.
                 // A call that replaces an earlier notice is recorded as a further entry.
                 return g_variant_new("(u)", guint32(notices_.size()));
               }) {}

std::vector<Notice> NotificationServer::notices() {
  std::lock_guard lock(mutex_);
  return notices_;
}

// As in NotificationServer, service_ is the last member, because its callbacks may run before this
// constructor returns. host_ is not written after that, so it is read without the lock.
StatusNotifierWatcher::StatusNotifierWatcher(const std::string& address, bool host)
    : host_(host),
      service_(
          address, "org.kde.StatusNotifierWatcher",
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
              // With sender ":1.7", the argument "/tray/item" is stored as {":1.7", "/tray/item"},
              // while "org.example.Item" is stored as {"org.example.Item", "/StatusNotifierItem"}.
              std::lock_guard lock(mutex_);
              // An item names itself by its object path or by its bus name.
              items_.push_back(item[0] == '/' ? Item{sender, item} : Item{item, "/StatusNotifierItem"});
            }
            // Neither method has an out argument, so both are answered with an empty tuple;
            // registering a host records nothing.
            return nullptr;
          },
          [this](const std::string&, const std::string& property) -> GVariant* {
            if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_);
            if (property == "ProtocolVersion") return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
          }) {}

std::vector<StatusNotifierWatcher::Item> StatusNotifierWatcher::items() {
  std::lock_guard lock(mutex_);
  return items_;
}

// The returned function blocks its thread for up to five seconds without running the default main
// loop, so an item served by that same loop could not answer. It keeps the connection as a plain
// pointer, and the caller must hold a reference for as long as it is used.
BusCall waiting_call(GDBusConnection* connection) {
  return [connection](const std::string& name, const std::string& path, const char* interface, const char* method,
                      GVariant* args) {
    GVariant* answer = g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface, method, args,
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    return answer ? answer : g_variant_new("()");
  };
}

std::string item_property(const BusCall& call, const StatusNotifierWatcher::Item& item, const char* property) {
  GVariant* answer = call(item.name, item.path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
  std::string text;
  // Get wraps the value in a variant inside a tuple. A failed call's "()" does not match, and the
  // result stays empty.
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

std::vector<std::pair<int, std::string>> menu_entries(const BusCall& call, const StatusNotifierWatcher::Item& item,
                                                      const std::string& menu) {
  // Asks for the tree below the root, id 0, at unlimited depth (-1) and with all properties (an
  // empty list of names).
  GVariant* layout = call(item.name, menu, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  std::vector<std::pair<int, std::string>> entries;
  if (g_variant_is_of_type(layout, G_VARIANT_TYPE("(u(ia{sv}av))"))) {
    // Child 0 of the reply is the layout's revision, child 1 the root entry, whose own child 2 is
    // the array of entries. Submenus further down are not listed.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // An entry arrives boxed in a variant, so the box and its content are two references to
      // release.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id;
      GVariant* props;
      g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
      // The lookup leaves label alone when there is none, as for a separator, which is then listed
      // with an empty text. Otherwise label points into props and is copied before props is
      // released.
      const gchar* label = "";
      g_variant_lookup(props, "label", "&s", &label);
      entries.emplace_back(id, label);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
  }
  g_variant_unref(layout);
  return entries;
}

void click_menu(const BusCall& call, const StatusNotifierWatcher::Item& item, const std::string& menu, int id) {
  // The answer is dropped unread, so a click on an unknown id passes silently.
  g_variant_unref(call(item.name, menu, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
}

bool choose_in_menu(const StatusNotifierWatcher::Item& item, const std::string& label) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  auto call = waiting_call(bus);
  std::string menu = item_property(call, item, "Menu");
  int id = -1;
  // The loop runs to the end, so among entries with the same label the last is clicked. With
  // entries {1, "Show"} and {2, "Quit"}, the label "Quit" gives id 2; no match leaves -1 and
  // nothing is sent.
  for (const auto& [entry, shown] : menu_entries(call, item, menu))
    if (shown == label) id = entry;
  if (id >= 0) click_menu(call, item, menu, id);
  // call holds the bare pointer, so the reference is released after its last use. A true result
  // means that a click was sent, not that the item acted on it.
  g_object_unref(bus);
  return id >= 0;
}

}  // namespace quorbelin::desktop::shell::testing
