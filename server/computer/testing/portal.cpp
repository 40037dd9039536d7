/*
 * Gives the tests two portals to ask. FakePortal answers Screenshot calls with a fixed outcome:
 * its thread opens two bus connections, one to hold the portal's name and one to send false
 * Responses, and on_call() runs on that thread's loop. WaylandDesktop starts a real compositor,
 * PipeWire and the portal processes, waiting for each before the next, since later ones use
 * earlier ones. Both set up while being made and tear down when destroyed, so the private bus has
 * to outlive them.
 */
#include "computer/testing/portal.h"

#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "system/test_support.h"

namespace quorbelin::computer::testing {

namespace fs = std::filesystem;
namespace process = system::process;

void write_png(const fs::path& path, int width, int height) {
  std::vector<unsigned char> pixels(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &pixels[(size_t(y) * width + x) * 4];
      p[0] = static_cast<unsigned char>(x % 256), p[1] = static_cast<unsigned char>(y % 256), p[2] = 7, p[3] = 255;
    }
  stbi_write_png(path.c_str(), width, height, 4, pixels.data(), width * 4);
}

namespace {

GDBusConnection* connect(const std::string& address) {
  // As a message bus client the connection gets a unique name such as ":1.5". Error details are
  // dropped; a failure shows as null, which run() checks.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.portal.Screenshot'><method name='Screenshot'>"
    "<arg type='s' name='parent_window' direction='in'/><arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='o' name='handle' direction='out'/></method></interface></node>";

// The request path a caller computes from its bus name and token.
std::string request_path(const char* sender, const char* token) {
  // Sender ":1.42" with token "t" gives ".../request/1_42/t": a path element allows neither colon
  // nor dot. Both sides compute the path on their own, so a difference would leave the Response
  // unheard.
  std::string name = sender;
  name.erase(0, name.find_first_not_of(':'));
  std::replace(name.begin(), name.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
}

GVariant* response(guint32 code, GVariant* uri) {
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  // Without a uri the dictionary stays empty; a floating uri is taken over by the builder.
  if (uri) g_variant_builder_add(&results, "{sv}", "uri", uri);
  return g_variant_new("(ua{sv})", code, &results);
}

}  // namespace

FakePortal::FakePortal(const std::string& address, Answer answer, fs::path picture, bool impostor, fs::path decoy)
    : address_(address), answer_(answer), picture_(std::move(picture)), decoy_(std::move(decoy)), impostor_(impostor) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  // Waits so that a test can ask the portal at once. The outcome is dropped here; ready() tells
  // whether the name was won.
  system::testing::eventually([&] { return ready_.load(); });
}

FakePortal::~FakePortal() {
  // Ends g_main_loop_run() in run(), which then closes the connections. Loop and context are
  // released only after the join, as the thread uses them to its end.
  g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakePortal::run() {
  // GDBus dispatches an object's calls on the context that is the thread's default at
  // registration, so this has to come first; otherwise loop_ would not deliver them to on_call().
  g_main_context_push_thread_default(context_);
  portal_ = connect(address_);
  // A second connection has its own unique name, so its signals carry a sender that is not the
  // portal's.
  other_ = connect(address_);
  if (portal_ && other_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so whoever sees the name owned also finds the
    // object.
    g_dbus_connection_register_object(portal_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Flag 4 is D-Bus's do-not-queue: if the name is taken the reply is not 1, the loop is skipped
    // and ready_ stays false. A failed call leaves result at 0, with the same effect.
    GVariant* owned = g_dbus_connection_call_sync(portal_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (owned) {
      g_variant_get(owned, "(u)", &result);
      g_variant_unref(owned);
    }
    if (result == 1) {  // the primary owner
      ready_ = true;
      g_main_loop_run(loop_);
    }
  }
  for (GDBusConnection* c : {portal_, other_})
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
  g_main_context_pop_thread_default(context_);
}

void FakePortal::on_call(GDBusConnection* connection, const char* sender, const char*, const char*, const char*,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakePortal*>(data);
  ++self->calls_;
  const char* parent = nullptr;
  GVariant* options = nullptr;
  // parent is borrowed, but options is a new reference, released below. token points into options,
  // so path is built before that release; without a handle_token it stays "none".
  g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
  const char* token = "none";
  g_variant_lookup(options, "handle_token", "&s", &token);
  std::string path = request_path(sender, token);
  g_variant_unref(options);

  if (self->impostor_) {
    std::string uri = "file://" + self->decoy_.native();
    // The null destination broadcasts the signal, and the flush sends it out before the true
    // reply, so a caller that did not check the sender would take the decoy.
    g_dbus_connection_emit_signal(self->other_, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  response(0, g_variant_new_string(uri.c_str())), nullptr);
    g_dbus_connection_flush_sync(self->other_, nullptr, nullptr);
  }
  // The reply goes out before the Response, so the caller has its handle first. Silent stops after
  // it: the call itself succeeds and only the Response is missing.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));

  GVariant* body = nullptr;
  std::string uri = "file://" + self->picture_.native();
  switch (self->answer_) {
    case Answer::Picture: body = response(0, g_variant_new_string(uri.c_str())); break;
    case Answer::Denied: body = response(1, nullptr); break;
    case Answer::Failed: body = response(2, nullptr); break;
    case Answer::NoUri: body = response(0, nullptr); break;
    case Answer::NumberUri: body = response(0, g_variant_new_int32(7)); break;
    case Answer::OtherHost:
      body = response(0, g_variant_new_string(("file://otherhost" + self->picture_.native()).c_str()));
      break;
    case Answer::Silent: return;
  }
  // Addressed to the caller alone, unlike the impostor's broadcast.
  g_dbus_connection_emit_signal(connection, sender, path.c_str(), "org.freedesktop.portal.Request", "Response", body,
                                nullptr);
}

namespace {

// The first of `paths` that is an executable file, or empty.
std::string find_program(std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    if (::access(path, X_OK) == 0) return path;
  return {};
}

}  // namespace

std::unique_ptr<WaylandDesktop> WaylandDesktop::start(const PrivateBus& bus, const std::string& background,
                                                      std::string& why) {
  struct Program {
    const char* name;
    std::string path;
  };
  Program sway{"sway", find_program({"/usr/bin/sway"})};
  Program grim{"grim", find_program({"/usr/bin/grim"})};
  Program pipewire{"pipewire", find_program({"/usr/bin/pipewire"})};
  Program portal{"xdg-desktop-portal", find_program({"/usr/libexec/xdg-desktop-portal"})};
  Program wlr{"xdg-desktop-portal-wlr", find_program({"/usr/libexec/xdg-desktop-portal-wlr"})};
  Program gtk{"xdg-desktop-portal-gtk", find_program({"/usr/libexec/xdg-desktop-portal-gtk"})};
  Program setpriv{"setpriv", find_program({"/usr/bin/setpriv", "/bin/setpriv"})};
  for (const Program* p : {&sway, &grim, &pipewire, &portal, &wlr, &gtk, &setpriv})
    if (p->path.empty()) {
      why = std::string(p->name) + " is not installed (scripts/install-deps sway)";
      return nullptr;
    }

  std::unique_ptr<WaylandDesktop> desktop(new WaylandDesktop);
  const fs::path& dir = desktop->dir_.path();
  bool root = ::geteuid() == 0;
  fs::path sway_run = dir / "sway-run", own_run = dir / "run", config = dir / "sway.conf";
  fs::create_directories(sway_run);
  fs::create_directories(own_run);
  ::chmod(dir.c_str(), 0755);
  ::chmod(sway_run.c_str(), 0700);
  ::chmod(own_run.c_str(), 0700);
  // Under root, sway runs as user 65534 and has to own its 0700 runtime folder; 0755 on the parent
  // and 0644 on the config let that user reach both.
  if (root && ::chown(sway_run.c_str(), 65534, 65534) != 0) {
    why = "cannot hand sway's runtime folder to nobody";
    return nullptr;
  }
  system::testing::write_file(config, "output HEADLESS-1 resolution 640x480 bg " + background + " solid_color\n");
  ::chmod(config.c_str(), 0644);

  // Children are kept in starting order: alive() looks at the last one, and the destructor walks
  // back from it. Each leads its own process group, so kill_group() also reaches processes it
  // started there.
  auto spawn = [&](process::Command cmd) -> bool {
    cmd.streams(process::Stdio::Null, process::Stdio::Null, process::Stdio::Null).new_process_group().dies_with_parent();
    auto child = process::spawn(cmd);
    if (!child) {
      why = cmd.program + " cannot start: " + child.error().message;
      return false;
    }
    desktop->children_.push_back(std::move(*child));
    return true;
  };
  auto alive = [&] { return !desktop->children_.back().try_wait().has_value(); };

  process::Command compositor(root ? setpriv.path : sway.path);
  if (root) compositor.append({"--reuid=65534", "--regid=65534", "--clear-groups", sway.path});
  compositor.append({"-c", config.native()});
  // sway gets only the variables set here, so the display or session of the machine running the
  // test does not leak in.
  compositor.clear_env = true;
  compositor.set_env("PATH", "/usr/bin:/bin")
      .set_env("HOME", dir.native())
      .set_env("XDG_RUNTIME_DIR", sway_run.native())
      .set_env("WLR_BACKENDS", "headless")
      .set_env("WLR_LIBINPUT_NO_DEVICES", "1")
      .set_env("WLR_RENDERER", "pixman");
  if (!spawn(compositor)) return nullptr;
  fs::path socket = sway_run / "wayland-1";
  // The wait also ends when sway dies; the second look at the socket tells the two outcomes apart.
  if (!system::testing::eventually([&] { return fs::exists(socket) || !alive(); }) || !fs::exists(socket)) {
    why = "sway's headless output never came up";
    return nullptr;
  }

  // Everything else runs as this process on the test's bus and sway's socket.
  auto on_desktop = [&](const std::string& program) {
    process::Command cmd(program);
    // WAYLAND_DISPLAY is a full path because XDG_RUNTIME_DIR points to own_run while the socket
    // lies in sway_run; a bare name would be looked up in the wrong folder.
    cmd.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address())
        .set_env("WAYLAND_DISPLAY", socket.native())
        .set_env("XDG_RUNTIME_DIR", own_run.native())
        .set_env("XDG_CURRENT_DESKTOP", "sway")
        .set_env("GDK_BACKEND", "wayland")
        .set_env("HOME", dir.native())
        .remove_env("DISPLAY");
    return cmd;
  };
  if (!spawn(on_desktop(pipewire.path))) return nullptr;
  if (!system::testing::eventually([&] { return fs::exists(own_run / "pipewire-0") || !alive(); }) ||
      !fs::exists(own_run / "pipewire-0")) {
    why = "PipeWire never offered its socket";
    return nullptr;
  }
  struct Backend {
    const std::string& path;
    const char* name;
  };
  // The back ends take their names before the portal in front of them starts, so it finds both at
  // hand.
  for (const Backend& backend : {Backend{wlr.path, "org.freedesktop.impl.portal.desktop.wlr"},
                                 Backend{gtk.path, "org.freedesktop.impl.portal.desktop.gtk"},
                                 Backend{portal.path, "org.freedesktop.portal.Desktop"}}) {
    if (!spawn(on_desktop(backend.path))) return nullptr;
    if (!system::testing::eventually([&] { return bus.has_owner(backend.name) || !alive(); }) ||
        !bus.has_owner(backend.name)) {
      why = backend.path + " never took " + backend.name + " on the bus";
      return nullptr;
    }
  }
  // Kept for the destructor to put back. The variable is changed last, once the whole desktop is
  // up.
  if (const char* old = std::getenv("WAYLAND_DISPLAY")) desktop->old_display_ = old;
  ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
  return desktop;
}

WaylandDesktop::~WaylandDesktop() {
  // The portal first, the compositor last: each piece goes while what it talks to is still there.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    // Waiting before the next kill makes sure this process is gone while the ones it uses still
    // run.
    it->kill_group();
    it->wait();
  }
  if (old_display_) ::setenv("WAYLAND_DISPLAY", old_display_->c_str(), 1);
  else ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace quorbelin::computer::testing
