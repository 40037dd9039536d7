// The desktop's screenshot portal (org.freedesktop.portal.Screenshot) over GDBus.
//
// The answer comes as a "Response" signal on a request path this side computes from its bus name
// and a fresh token, so the subscription is made before the portal is asked and nothing early is
// lost. Only a "Response" sent by the portal itself counts: the file it names is read and deleted,
// and any other program on the session bus could otherwise name one of its choosing.
#include <fmt/format.h>
#include <gio/gio.h>
#include <stb/stb_image.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/uuid.h"
#include "computer/linux/portal_answer.h"
#include "computer/linux/screen.h"
#include "system/os_error.h"

namespace quorbelin::computer::linux {

namespace {

// The well-known name the call is addressed to. Signals carry the sender's unique name instead, so
// portal() compares them with the sender of the reply and not with this.
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";

// Picks the release function by type at compile time. The last branch takes whatever is not named
// for a GObject, so a type with a release function of its own needs its own branch before Own can
// hold it.
template <class T>
struct GFree {
  void operator()(T* p) const {
    if constexpr (std::is_same_v<T, GVariant>) g_variant_unref(p);
    else if constexpr (std::is_same_v<T, GError>) g_error_free(p);
    else if constexpr (std::is_same_v<T, char>) g_free(p);
    else if constexpr (std::is_same_v<T, GMainContext>) g_main_context_unref(p);
    else if constexpr (std::is_same_v<T, GSource>) g_source_unref(p);
    else g_object_unref(p);
  }
};
template <class T>
using Own = std::unique_ptr<T, GFree<T>>;

std::string message_of(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// What the subscription has received so far, in order.
struct Inbox {
  // The sender is kept beside the body because it is judged only later, in portal()'s wait loop.
  std::vector<std::pair<std::string, Own<GVariant>>> responses;  // sender, body
  bool closed = false;
};

void on_response(GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* body,
                 gpointer data) {
  // GDBus owns the body only for the length of the callback, so the inbox takes its own reference.
  static_cast<Inbox*>(data)->responses.emplace_back(sender ? sender : "", Own<GVariant>(g_variant_ref(body)));
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) { static_cast<Inbox*>(data)->closed = true; }

gboolean on_timeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  // The timer fires once; the flag it set stays for the wait loop to see.
  return G_SOURCE_REMOVE;
}

// The main context the bus connection delivers its signals to: this thread's own for the call.
class PrivateContext {
 public:
  // GDBus delivers signals to the context that is the thread's default when the connection is made
  // and the subscription added, so this object has to exist before both.
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  ~PrivateContext() {
    // Runs what is still queued, without blocking, before the context goes away.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  GMainContext* get() const { return context_.get(); }

 private:
  Own<GMainContext> context_;
};

Result<Picture> decode_png(const std::string& bytes) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // stb_image also decodes other formats, so the signature is what limits this to PNG.
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
    return fail("Could not read the screenshot: the file is not a PNG picture");
  int width = 0, height = 0, channels = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                            &height, &channels, 4),
      stbi_image_free);
  if (!pixels) {
    const char* why = stbi_failure_reason();
    return fail(fmt::format("Could not read the screenshot: {}", why ? why : "the PNG picture is damaged"));
  }
  Picture picture;
  picture.width = static_cast<uint32_t>(width);
  picture.height = static_cast<uint32_t>(height);
  // Four bytes a pixel, rows without padding: 1920 by 1080 makes 8,294,400 bytes. The factors are
  // widened first so that the product is not worked out in int.
  picture.rgba.assign(reinterpret_cast<const char*>(pixels.get()), size_t(width) * size_t(height) * 4);
  return picture;
}

// The file a local file URL names: no host, or "localhost".
std::optional<std::string> local_path(const std::string& uri) {
  char* host = nullptr;
  Own<char> path(g_filename_from_uri(uri.c_str(), &host, nullptr));
  Own<char> owned_host(host);
  if (!path || (host && std::strcmp(host, "localhost") != 0 && *host)) return std::nullopt;
  return std::string(path.get());
}

Result<std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system::last_os_error());
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Worded before the close, which may overwrite errno.
      std::string why = system::last_os_error();
      ::close(fd);
      return fail(why);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> portal_answer(GVariant* body) {
  // g_variant_get requires a value that matches its format string, so the type is checked before
  // anything is unpacked.
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})")))
    return fail(fmt::format("The screenshot portal's answer was unreadable: its type is {}, not (ua{{sv}})",
                            g_variant_get_type_string(body)));
  guint32 code = 0;
  Own<GVariant> results;
  {
    GVariant* dict = nullptr;
    // The @ hands out the dictionary whole, as a new reference that results then owns.
    g_variant_get(body, "(u@a{sv})", &code, &dict);
    results.reset(dict);
  }
  // 0 is success, 1 means the user cancelled, and other codes are any other end. Only after a 0 is
  // the dictionary looked at.
  if (code == 1) return fail("The screenshot was not allowed");
  if (code != 0) return fail("The screenshot portal could not take one");
  // Looked up without an expected type, so that a uri of the wrong type gets its own message and
  // is not taken for a missing one.
  Own<GVariant> uri(g_variant_lookup_value(results.get(), "uri", nullptr));
  if (!uri) return fail("The screenshot portal named no file");
  if (!g_variant_is_of_type(uri.get(), G_VARIANT_TYPE_STRING))
    return fail(fmt::format("The screenshot portal named no file: the uri is of type {}, not a string",
                            g_variant_get_type_string(uri.get())));
  std::string uri_text = g_variant_get_string(uri.get(), nullptr);
  std::optional<std::string> path = local_path(uri_text);
  if (!path) return fail("The screenshot portal named no local file: " + uri_text);
  return *path;
}

// Runs in a fixed order: private context, connection, subscription, call, then the wait for the
// signal. `wait` bounds only that last step; the method call before it has GDBus's default
// timeout. The locals are destroyed in reverse, so the callbacks are disconnected before the inbox
// they write to is gone, and the context goes last.
Result<Capture> portal(std::chrono::milliseconds wait) {
  auto unreachable = [](const GError* e) { return fail("Could not reach the screenshot portal: " + message_of(e)); };
  PrivateContext context;
  GError* raw = nullptr;
  Own<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  // Each GLib call gets the same raw pointer, which must be null at that moment. It is, because a
  // call that sets it ends in a return before the next one.
  Own<GError> error(raw);
  if (!address) return unreachable(error.get());
  // A connection of its own, let go when the call returns.
  Own<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  error.reset(raw);
  if (!bus) return unreachable(error.get());
  // With this off, losing the bus does not end the process; on_closed() notes it and the wait loop
  // reports it.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  const char* unique = g_dbus_connection_get_unique_name(bus.get());
  if (!unique || !*unique) return fail("The session bus gave no name");
  std::string sender(unique);
  // Object path elements allow only letters, digits and underscores. The bus name :1.42 becomes
  // 1_42, and the dashes of the UUID in the token become underscores too.
  sender.erase(0, sender.find_first_not_of(':'));
  std::replace(sender.begin(), sender.end(), '.', '_');
  std::string token = "quorbelin_" + uuid::v4();
  std::replace(token.begin(), token.end(), '-', '_');
  std::string request = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);

  Inbox inbox;
  guint subscription =
      g_dbus_connection_signal_subscribe(bus.get(), nullptr, "org.freedesktop.portal.Request", "Response",
                                         request.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &inbox, nullptr);
  gulong closed = g_signal_connect(bus.get(), "closed", G_CALLBACK(on_closed), &inbox);
  struct Unsubscribe {
    GDBusConnection* bus;
    guint subscription;
    gulong closed;
    ~Unsubscribe() {
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_signal_handler_disconnect(bus, closed);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    }
  } unsubscribe{bus.get(), subscription, closed};

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // Has the portal build its request path from this token, which makes it the path subscribed to
  // above.
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  Own<GDBusMessage> call(g_dbus_message_new_method_call(kPortal, "/org/freedesktop/portal/desktop",
                                                        "org.freedesktop.portal.Screenshot", "Screenshot"));
  // g_variant_new finishes the builder and the message takes over the floating variant, so neither
  // is freed here.
  g_dbus_message_set_body(call.get(), g_variant_new("(sa{sv})", "", &options));
  // Sent as a message rather than through the plainer call function because the reply's sender is
  // needed below.
  Own<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
      bus.get(), call.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, &raw));
  error.reset(raw);
  // An error reply still counts as a delivered message, so it is turned into a GError here and the
  // reply dropped, which leaves one test for both kinds of failure.
  if (reply && g_dbus_message_to_gerror(reply.get(), &raw)) error.reset(raw), reply.reset();
  if (!reply) return fail("The screenshot portal refused: " + message_of(error.get()));
  // The portal's own name on the bus: the one that answered the call.
  std::string portal_name = g_dbus_message_get_sender(reply.get()) ? g_dbus_message_get_sender(reply.get()) : "";

  bool timed_out = false;
  Own<GSource> timer(g_timeout_source_new(static_cast<guint>(wait.count())));
  g_source_set_callback(timer.get(), on_timeout, &timed_out, nullptr);
  // Attached to the private context, so that the blocking iteration below wakes when the time is
  // up.
  g_source_attach(timer.get(), context.get());
  struct DestroyTimer {
    GSource* source;
    // Dropping the reference alone would leave the source attached to the context, still pointing
    // at timed_out.
    ~DestroyTimer() { g_source_destroy(source); }
  } destroy_timer{timer.get()};
  std::optional<Own<GVariant>> answer;
  while (!answer) {
    // The inbox is read before the closed and timed-out flags, so an answer that came in together
    // with either still counts.
    for (auto& [from, body] : inbox.responses)
      if (from == portal_name && !portal_name.empty()) {
        answer = std::move(body);
        break;
      }
    // What is left came from other senders, or was moved from; neither is wanted again.
    inbox.responses.clear();
    if (answer) break;
    if (inbox.closed) return fail("The screenshot portal closed without answering");
    if (timed_out) return fail("The screenshot portal did not answer");
    // Blocks until something is ready. The callbacks run inside this call, on this thread, so the
    // inbox and the flag need no lock.
    g_main_context_iteration(context.get(), TRUE);
  }

  std::string path = TRY(portal_answer(answer->get()));
  auto bytes = read_whole(path);
  if (!bytes) return fail("Could not read the screenshot: " + bytes.error());
  // Deleted whether or not it turns out to be a picture.
  ::unlink(path.c_str());
  Picture picture = TRY(decode_png(*bytes));

  if (auto display = Display::open(); display)
    if (const xcb_screen_t* screen = display->screen())
      return Layout::crop(Layout::of(display->get(), screen), picture);
  // Without an X display or its screen there is no layout to crop by, so the whole picture is
  // returned and its own size stands for the screen's.
  return Capture{picture, picture.width, picture.height};
}

}  // namespace quorbelin::computer::linux
