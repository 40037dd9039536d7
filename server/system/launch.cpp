/*
 * Hands paths and URLs to other programs of the desktop session by spawning xdg-open or by calling
 * the file manager over D-Bus, and fetches Wayland activation tokens for them. `reveal` turns its
 * path into a file URL, tries the D-Bus call first and falls back to `xdg_open` on the parent
 * folder. A token travels on as the ShowItems startup id or as an environment variable of the
 * child. Nothing is kept between calls: a D-Bus call has its own connection and a token request
 * its own event queue. Callers block, except that a detached thread waits for an xdg-open that
 * outlives its verdict time.
 */
#include "system/launch.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <wayland-client.h>

#include <cstdlib>
#include <thread>

#include "base/utf8.h"
#include "system/fs.h"
#include "system/host.h"
#include "logging/core/log.h"
#include "system/os_error.h"
#include "xdg-activation-v1-client.h"

namespace quorbelin::system::launch {
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::system::launch";

// What an early exit status of "xdg-open" means, as its manual gives the codes.
std::string opener_failure(const process::ExitStatus& status) {
  // A status without an exit code becomes -1, which matches no case, so it is described by its own
  // text, as an unlisted code such as 9 is.
  switch (status.code().value_or(-1)) {
    case 1: return "xdg-open did not understand its arguments";
    case 2: return "the file does not exist";
    case 3: return "no application to open it was found";
    case 4: return "the application that opens it failed";
    default: return fmt::format("xdg-open failed ({})", status.text());
  }
}

// Bytes kept as they are in a URL path segment: what the URL standard's path percent-encode set
// leaves alone, less "/" and "%" (they would change the segment) and "\" (a separator in file URLs).
bool kept_in_segment(unsigned char c) {
  // Drops control bytes, space, DEL and every byte of a non-ASCII character, so UTF-8 is encoded
  // byte by byte: "ë" becomes %C3%AB.
  if (c < 0x21 || c > 0x7E) return false;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
    case '/': case '%': case '\\':
      return false;
    default:
      return true;
  }
}


// Asks the file manager to show `url` selected; false when the bus or the service fails.
bool show_items(const std::string& url, std::optional<std::string_view> token) {
  auto address = session_bus_address();
  if (!address) return false;
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  // A connection of its own, not GLib's shared one, so closing it below disturbs no other user of
  // the bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  const gchar* uris[] = {url.c_str(), nullptr};
  // A GVariant string must be valid UTF-8, and a token is arbitrary bytes. No token is sent as an
  // empty startup id.
  std::string startup_id = utf8::make_valid(token.value_or(""));
  // The call takes over the floating parameters, so only the reply is released here. Its contents
  // are not looked at: getting one at all means success.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, startup_id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
      G_MAXINT, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// The folder holding `path`: all but its last component; the path itself when it has none above.
stdfs::path parent_of(const stdfs::path& path) {
  // Built from components, so a trailing slash does not count as a level: "/p/q/" gives "/p",
  // where parent_path() would give "/p/q". "/c.txt" gives "/".
  auto parts = fs::components(path);
  if (parts.size() < 2) return path;
  stdfs::path parent;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

// Filled by the listeners while `request_token` dispatches its queue; it lives on that function's
// stack.
struct TokenState {
  std::optional<uint32_t> activation;  // the registry name of xdg_activation_v1
  std::optional<std::string> token;
};

void on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  auto* state = static_cast<TokenState*>(data);
  // The first announcement wins if the global is offered more than once.
  if (std::string_view(interface) == xdg_activation_v1_interface.name && version >= 1 && !state->activation)
    state->activation = name;
}
// libwayland aborts when an event arrives for a null handler, so removals get an empty one.
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

void on_done(void* data, xdg_activation_token_v1*, const char* token) {
  // Copies the text, which libwayland frees once the handler returns.
  static_cast<TokenState*>(data)->token = token;
}
const xdg_activation_token_v1_listener kTokenListener{on_done};

Status roundtrip(wl_display* display, wl_event_queue* queue) {
  if (wl_display_roundtrip_queue(display, queue) >= 0) return {};
  return fail(fmt::format("The Wayland connection failed: {}", os_error_text(wl_display_get_error(display))));
}

// The protocol exchange of `wayland_token`; every object it makes lives on its own queue and is
// destroyed before it returns.
Result<std::string> request_token(wl_display* display) {
  if (!display) return fail("There is no Wayland connection");
  // A connection error is permanent, so it is reported before any object is made.
  if (int err = wl_display_get_error(display))
    return fail(fmt::format("The Wayland connection failed: {}", os_error_text(err)));
  TokenState state;
  wl_event_queue* queue = wl_display_create_queue(display);
  // Objects made through the wrapper start out on the private queue. Moving the registry there
  // after creation would let another thread dispatch its first events on the default queue.
  auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
  wl_registry* registry = wl_display_get_registry(wrapped);
  xdg_activation_v1* activation = nullptr;
  xdg_activation_token_v1* token = nullptr;

  // A lambda, so that every early return still reaches the cleanup below.
  auto exchange = [&]() -> Status {
    wl_registry_add_listener(registry, &kRegistryListener, &state);
    // After this round trip the globals have been announced and `state.activation` is final for
    // this exchange.
    TRY(roundtrip(display, queue));
    if (!state.activation) return fail("The compositor does not offer xdg_activation_v1");
    activation = static_cast<xdg_activation_v1*>(
        wl_registry_bind(registry, *state.activation, &xdg_activation_v1_interface, 1));
    token = xdg_activation_v1_get_activation_token(activation);
    xdg_activation_token_v1_add_listener(token, &kTokenListener, &state);
    // The compositor handles requests in order, so a token sent while handling the commit arrives
    // before this second round trip ends. One sent later counts as none.
    xdg_activation_token_v1_commit(token);
    TRY(roundtrip(display, queue));
    if (!state.token) return fail("The compositor sent no activation token");
    return {};
  };
  Status done = exchange();
  // Proxies go before the queue they are attached to. Both pointers are still null if the exchange
  // ended early.
  if (token) xdg_activation_token_v1_destroy(token);
  if (activation) xdg_activation_v1_destroy(activation);
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapped);
  wl_display_flush(display);
  wl_event_queue_destroy(queue);
  if (!done) return fail(done.error());
  return std::move(*state.token);
}

}  // namespace

process::Command opener_command(std::string program, std::string target, std::optional<std::string_view> token) {
  process::Command command = host::host_command(std::move(program));
  command.arg(std::move(target)).streams(process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
  if (token) command.set_env("XDG_ACTIVATION_TOKEN", std::string(*token));
  return command;
}

Status await_xdg_open(process::Child child, std::string_view target, std::chrono::milliseconds verdict) {
  // An empty result means the child is still running, not that it failed.
  if (auto status = child.wait_for(verdict)) {
    if (status->success()) return {};
    return fail(opener_failure(*status));
  }
  // The thread outlives this call, so it owns the child and a copy of the target, whose view may
  // dangle by then.
  std::thread([child = std::move(child), target = std::string(target)]() mutable {
    auto status = child.wait();
    if (!status.success())
      logging::log(logging::LogLevel::Warning, kTarget, fmt::format("Could not open {}: {}", target, opener_failure(status)));
  }).detach();
  return {};
}

Status xdg_open(std::string_view target, std::optional<std::string_view> token, std::chrono::milliseconds verdict) {
  auto child = process::spawn(opener_command("xdg-open", std::string(target), token));
  if (!child) return fail(child.error().message);
  return await_xdg_open(std::move(*child), target, verdict);
}

std::optional<std::string> session_bus_address() {
  // A variable set to nothing counts as unset.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  stdfs::path socket = stdfs::path(runtime) / "bus";
  struct stat st {};
  // A missing entry or a plain file named "bus" gives no address.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // Characters such as "," and ";" separate parts of a D-Bus address, so they must be escaped in
  // the path.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = fmt::format("unix:path={}", escaped);
  g_free(escaped);
  return address;
}

std::optional<std::string> file_url(const stdfs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  auto parts = fs::components(path);
  std::string url = "file://";
  // Component 0 is the root, and each later one brings its own slash: "/p/a b" gives "/p", then
  // "/a%20b".
  for (size_t i = 1; i < parts.size(); ++i) {
    url += '/';
    for (unsigned char c : parts[i]) {
      if (kept_in_segment(c))
        url += static_cast<char>(c);
      else
        url += fmt::format("%{:02X}", c);
    }
  }
  // The root alone adds nothing in the loop and still needs its slash.
  if (parts.size() < 2) url += '/';
  return url;
}

Status reveal(const stdfs::path& path, std::optional<std::string_view> token) {
  auto url = file_url(path);
  if (!url) return fail(fmt::format("Could not show {}", path.string()));
  if (show_items(*url, token)) return {};
  // Also reached when the service answered with an error, not just when it is absent.
  auto opened = xdg_open(parent_of(path).native(), token);
  if (!opened) return fail(fmt::format("Could not show {}: {}", path.string(), opened.error()));
  return {};
}

std::optional<std::string> wayland_token(wl_display* display) {
  auto token = request_token(display);
  if (token) return std::move(*token);
  logging::log(logging::LogLevel::Warning, kTarget, fmt::format("Could not get an activation token, so the window may open behind: {}", token.error()));
  return std::nullopt;
}

}  // namespace quorbelin::system::launch
