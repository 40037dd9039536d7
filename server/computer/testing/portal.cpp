#include "computer/testing/portal.h"

#include <stb/stb_image_write.h>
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
  std::string name = sender;
  name.erase(0, name.find_first_not_of(':'));
  std::replace(name.begin(), name.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
}

GVariant* response(guint32 code, GVariant* uri) {
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  if (uri) g_variant_builder_add(&results, "{sv}", "uri", uri);
  return g_variant_new("(ua{sv})", code, &results);
}

}  // namespace

FakePortal::FakePortal(const std::string& address, Answer answer, fs::path picture, bool impostor, fs::path decoy)
    : address_(address), answer_(answer), picture_(std::move(picture)), decoy_(std::move(decoy)), impostor_(impostor) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  system::testing::eventually([&] { return ready_.load(); });
}

FakePortal::~FakePortal() {
  g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakePortal::run() {
  g_main_context_push_thread_default(context_);
  portal_ = connect(address_);
  other_ = connect(address_);
  if (portal_ && other_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(portal_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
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
  g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
  const char* token = "none";
  g_variant_lookup(options, "handle_token", "&s", &token);
  std::string path = request_path(sender, token);
  g_variant_unref(options);

  if (self->impostor_) {
    std::string uri = "file://" + self->decoy_.native();
    g_dbus_connection_emit_signal(self->other_, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  response(0, g_variant_new_string(uri.c_str())), nullptr);
    g_dbus_connection_flush_sync(self->other_, nullptr, nullptr);
  }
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
  g_dbus_connection_emit_signal(connection, sender, path.c_str(), "org.freedesktop.portal.Request", "Response", body,
                                nullptr);
}

}  // namespace quorbelin::computer::testing
