/*
 * Puts an icon with a menu in the desktop's tray through an indicator library opened at run time.
 * find_host() first checks that the session bus has a watcher with a registered host, then loads
 * the library, and returns both as a Host. create() takes the bus reference out of that Host,
 * builds a GTK menu and hands it to a new indicator. A pick in the menu travels from GTK's
 * activate signal through the entry's index to the caller's callback. Failures on the way are
 * returned as text, and what was acquired so far is released by the destructors of Host and Tray.
 */
#include "shell/tray.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <utility>

#include "system/launch.h"

namespace quorbelin::desktop::shell {

namespace {

// Serves both as the watcher's bus name and as the interface whose property is read.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The library's enumerations, as its header gives them.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

}  // namespace

// The library's functions as pointers filled in by load(). Indicators are plain void pointers
// here, so the library's headers are not needed to build.
struct Tray::Library {
  void* (*make)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;

  // Loaded once and kept for the process's life; the reason when neither library is present.
  static Result<const Library*> get() {
    // Initialisation of a local static is thread-safe, which matters because find_host() may run
    // on any thread. A failure is kept as well: a library installed later is found after a
    // restart.
    static const Result<const Library*> loaded = load();
    return loaded;
  }

 private:
  static Result<const Library*> load() {
    void* handle = nullptr;
    std::string errors;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      // RTLD_NOW resolves the library's undefined functions here, so a broken installation fails
      // at this point, where the next name can be tried, and not at a later call. RTLD_LOCAL keeps
      // its symbols from serving libraries loaded afterwards.
      handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) break;
      if (const char* error = dlerror()) errors += fmt::format("{}{}", errors.empty() ? "" : "; ", error);
    }
    if (handle == nullptr) return fail(fmt::format("no tray library could be loaded ({})", errors));
    auto* library = new Library;  // lives as long as the process, as the loaded code does
    bool complete = true;
    // The cast takes its type from the slot, so the pointer declared in Library must match the
    // library's real signature; the compiler cannot check it. One missing symbol leaves complete
    // false for good.
    auto find = [&](auto& slot, const char* symbol) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, symbol));
      complete = complete && slot != nullptr;
    };
    find(library->make, "app_indicator_new");
    find(library->set_status, "app_indicator_set_status");
    find(library->set_menu, "app_indicator_set_menu");
    find(library->set_title, "app_indicator_set_title");
    find(library->set_icon_full, "app_indicator_set_icon_full");
    find(library->set_icon_theme_path, "app_indicator_set_icon_theme_path");
    if (!complete) {
      delete library;
      return fail("the tray library lacks the functions of an application indicator");
    }
    return library;
  }
};

namespace {
// The session bus (a reference the caller keeps) when a StatusNotifier host is registered on it.
Result<GDBusConnection*> bus_with_host() {
  // Checked before GLib is asked, since g_bus_get_sync() may launch a helper program when no
  // address is known.
  if (!system::launch::session_bus_address()) return fail("no session bus");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string reason = fmt::format("no session bus: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return fail(reason);
  }
  // NO_AUTO_START makes the call fail when no watcher is running instead of having the bus start
  // one. The wait is at most five seconds, and a reply of another type than "(v)" counts as an
  // error too.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (answer == nullptr) {
    g_object_unref(bus);
    std::string reason = fmt::format("no StatusNotifier watcher on the session bus: {}", error->message);
    g_error_free(error);
    return fail(reason);
  }
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  // The type is tested first because the variant may hold anything; a value that is no boolean
  // counts as no host.
  bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(answer);
  if (!registered) {
    g_object_unref(bus);
    return fail("no StatusNotifier host is registered on the session bus");
  }
  return bus;
}
}  // namespace

// The source is left with a null bus_, so the one reference is released once. The library table is
// never freed after a successful load, and its pointer can simply be copied.
Tray::Host::Host(Host&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)), library_(other.library_) {}

Tray::Host::~Host() {
  if (bus_ != nullptr) g_object_unref(bus_);
}

Result<Tray::Host> Tray::find_host() {
  GDBusConnection* bus = TRY(bus_with_host());
  // The Host owns the bus before the library is loaded, so when the second TRY returns early its
  // destructor releases the reference.
  Host host(bus, nullptr);
  host.library_ = TRY(Library::get());
  return host;
}

Result<std::unique_ptr<Tray>> Tray::create(const std::string& id, const std::string& title, const std::string& icon,
                                           const std::vector<TrayItem>& items,
                                           std::function<void(const std::string&)> chosen) {
  return create(TRY(find_host()), id, title, icon, items, std::move(chosen));
}

Result<std::unique_ptr<Tray>> Tray::create(Host host, const std::string& id, const std::string& title,
                                           const std::string& icon, const std::vector<TrayItem>& items,
                                           std::function<void(const std::string&)> chosen) {
  const Library* library = host.library_;
  // The constructor is private, out of reach of std::make_unique. From here on an early return
  // destroys the tray, which releases what it has been given.
  std::unique_ptr<Tray> tray(new Tray);
  // Moves the reference from the host to the tray; the host's destructor then finds null.
  tray->bus_ = std::exchange(host.bus_, nullptr);
  tray->library_ = library;
  tray->chosen_ = std::move(chosen);
  GtkWidget* menu = gtk_menu_new();
  // A new widget's reference is floating. Sinking it gives the tray a reference of its own, which
  // the destructor drops.
  tray->menu_ = g_object_ref_sink(menu);
  for (const TrayItem& item : items) {
    tray->ids_.push_back(item.id);
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    // An entry carries its position in ids_, which stays valid when the vector grows and moves its
    // strings. With the items "show" and "quit" the entries carry 0 and 1, and picking the second
    // reports ids_[1], "quit".
    g_object_set_data(G_OBJECT(entry), "tray-index", GSIZE_TO_POINTER(tray->ids_.size() - 1));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                       auto* self = static_cast<Tray*>(data);
                       size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(entry), "tray-index"));
                       // The callback may be empty, as when the caller passed nullptr; a pick then
                       // does nothing.
                       if (self->chosen_) self->chosen_(self->ids_[index]);
                     }),
                     tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  tray->indicator_ = library->make(id.c_str(), "", kCategoryApplicationStatus);
  if (tray->indicator_ == nullptr) return fail("the tray library made no indicator");
  library->set_title(tray->indicator_, title.c_str());
  if (!icon.empty()) tray->set_icon(icon);
  library->set_menu(tray->indicator_, GTK_MENU(menu));
  // Activated last, when the title, any icon and the menu are already in place.
  library->set_status(tray->indicator_, kStatusActive);
  return tray;
}

// After a create() that failed midway some of these are still null, hence the tests. The indicator
// goes while the tray still holds its menu and bus references.
Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
  if (bus_) g_object_unref(bus_);
}

void Tray::set_icon(const std::string& icon) {
  // The library names icons by theme: the picture's folder is the theme path, its stem the name.
  std::filesystem::path file(icon);
  // "/opt/app/icons/tray.png" gives the theme path "/opt/app/icons" and the name "tray". The
  // folder is set first so that the name is looked up there. indicator_ must already exist, so
  // create() calls this after making it.
  library_->set_icon_theme_path(indicator_, file.parent_path().c_str());
  library_->set_icon_full(indicator_, file.stem().c_str(), "");
}

}  // namespace quorbelin::desktop::shell
