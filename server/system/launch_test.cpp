/*
 * Runs the launch functions against fakes that record what reaches them: shell scripts on PATH in
 * place of xdg-open, a private D-Bus daemon with a file manager served from a thread, and a small
 * Wayland compositor in this process. The fixtures build on each other: `Opening` narrows PATH to
 * a temporary folder, and `Reveal` adds a bus and a working opener. The code under test reads the
 * process environment, so tests that change it hold a SavedEnv first. The D-Bus and Wayland fakes
 * work on their own threads and guard their records with a mutex. Log checks take the number of
 * captured lines beforehand and compare what was added.
 */
#include "system/launch.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <wayland-client.h>
#include <wayland-server.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "system/test_env.h"
#include "system/test_support.h"
#include "xdg-activation-v1-server.h"

#if defined(__SANITIZE_THREAD__)
// GLib is not built for ThreadSanitizer, so the hand-over of memory between its own threads (its
// allocator, the GDBus worker) looks like races; the engine's own code stays checked.
extern "C" const char* __tsan_default_suppressions() { return "race:libglib-2.0.so\nrace:libgio-2.0.so\n"; }
#endif

namespace quorbelin::system::launch {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// A fake "xdg-open" (or any opener) that appends "arguments|token" to `record` and exits with `code`.
void fake_opener(const stdfs::path& path, const stdfs::path& record, int code = 0, std::string_view first = "") {
  // `$*` joins the arguments with spaces, and `${VAR-unset}` prints "unset" only when the variable
  // does not exist, so an empty token would show as nothing after the bar. The doubled braces are
  // fmt's escape for single ones. `first` runs before the record is written, which lets a test
  // delay the whole script.
  write_script(path, fmt::format("{}\nprintf '%s|%s\\n' \"$*\" \"${{XDG_ACTIVATION_TOKEN-unset}}\" >> '{}'\nexit {}",
                                 first, record.native(), code));
}

// Every variable these tests point at temporary things.
testing::SavedEnv saved_env() {
  return testing::SavedEnv{"PATH", "XDG_ACTIVATION_TOKEN", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
}

// `before` is a count taken earlier from the same log; it must not exceed the present count, or
// the range would be invalid.
std::vector<testing::LogLine> logged_since(size_t before) {
  auto lines = testing::captured_logs();
  return {lines.begin() + static_cast<ptrdiff_t>(before), lines.end()};
}

// PATH holds nothing but `bin`, so an installed xdg-open cannot be started by accident. Fake
// scripts therefore have to use shell builtins or absolute paths such as /bin/sleep.
class Opening : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", bin.path().c_str(), 1);
    ::unsetenv("XDG_ACTIVATION_TOKEN");
  }
  // Declared first, so it is built before SetUp changes the variables and destroyed after the
  // temporary folder is gone.
  testing::SavedEnv saved = saved_env();
  TempDir bin;
  // Initialised from `bin`, so it has to stay declared after it.
  stdfs::path record = bin / "record";
};

TEST(FileUrl, PercentEncodesEachSegment) {
  // The second case holds a literal "%20", which must come out as "%2520" or it would decode to a
  // space. The fourth shows that doubled slashes, "." and a trailing slash leave no segment
  // behind.
  const std::pair<const char*, const char*> cases[] = {
      {"/p/a.txt", "file:///p/a.txt"},
      {"/p/a b#1?x%20<\">`{}\\.txt", "file:///p/a%20b%231%3Fx%2520%3C%22%3E%60%7B%7D%5C.txt"},
      {"/home/zoë/naïve-[x]~!$&'()*+,;=:@.md", "file:///home/zo%C3%AB/na%C3%AFve-[x]~!$&'()*+,;=:@.md"},
      {"/p//q/./r/", "file:///p/q/r"},
      {"/", "file:///"},
      {"/tab\there\x7f", "file:///tab%09here%7F"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(file_url(path), url) << path;
  // Neither a relative nor an empty path is absolute, so no URL is made.
  EXPECT_EQ(file_url("p/a.txt"), std::nullopt);
  EXPECT_EQ(file_url(""), std::nullopt);
}

TEST_F(Opening, XdgOpenGetsTheTargetAndTheToken) {
  fake_opener(bin / "xdg-open", record);
  ASSERT_TRUE(xdg_open("https://example.org/?q=a b", "tok-1"));
  ::setenv("XDG_ACTIVATION_TOKEN", "inherited", 1);
  ASSERT_TRUE(xdg_open("/p/a.txt", std::nullopt));  // without a token the variable stays as it is
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  ASSERT_TRUE(xdg_open("/p/b.txt", std::nullopt));
  // The scripts exit at once, well inside the default verdict time, so `xdg_open` has waited for
  // each one and the record is complete and in call order.
  EXPECT_EQ(read_file(record), "https://example.org/?q=a b|tok-1\n/p/a.txt|inherited\n/p/b.txt|unset\n");
}

TEST_F(Opening, XdgOpenFailuresAreReported) {
  // No script has been written yet, so this is the failure to start the program, not an exit
  // status.
  EXPECT_EQ(xdg_open("/p/a.txt", std::nullopt).error(), "No such file or directory (os error 2)");

  const std::pair<int, const char*> cases[] = {
      {2, "the file does not exist"},
      {3, "no application to open it was found"},
      {4, "the application that opens it failed"},
      {9, "xdg-open failed (exit status: 9)"},
  };
  for (const auto& [code, message] : cases) {
    // Rewrites the same script with the next exit code. Code 9 has no entry in the table of
    // meanings and shows the general message.
    fake_opener(bin / "xdg-open", record, code);
    EXPECT_EQ(xdg_open("/p/a.txt", std::nullopt).error(), message) << code;
  }
}

TEST_F(Opening, SlowXdgOpenIsLeftRunningAndALateFailureLogged) {
  testing::capture_logs();
  // The log is shared by the whole process, so earlier lines are counted and skipped.
  size_t before = testing::captured_logs().size();
  // Runs until the test lets it go (or gives up after about 20 s and succeeds), then fails.
  fake_opener(bin / "xdg-open", record, 4,
              fmt::format("i=0; while [ ! -e '{0}' ]; do i=$((i+1)); [ $i -gt 2000 ] && exit 0; /bin/sleep 0.01; done",
                          (bin / "go").native()));
  // The script loops until "go" exists, so the 50 ms run out first. That counts as success even
  // though the script will exit with 4.
  EXPECT_TRUE(xdg_open("/p/a.txt", std::nullopt, 50ms));  // returned while xdg-open still runs
  // Lets the script leave its loop and fail, now with only the detached thread waiting for it.
  write_file(bin / "go", "");
  std::vector<testing::LogLine> expected{
      {logging::LogLevel::Warning, "quorbelin_server::system::launch", "Could not open /p/a.txt: the application that opens it failed"}};
  // The warning comes from that detached thread at some later moment, so the log is polled rather
  // than read once.
  EXPECT_TRUE(testing::eventually([&] { return testing::captured_logs().size() != before; }))
      << "nothing was logged of the failed xdg-open";
  EXPECT_EQ(logged_since(before), expected);
}

// ---- reveal against a private session bus ---------------------------------------------------

// A session bus of its own, with no services that could be started on demand.
class PrivateBus {
 public:
  // dbus-run-session starts the daemon and then the shell, which prints the bus address and turns
  // into cat. cat stays until its input closes, and so keeps the bus alive for as long as this
  // object holds the pipe. If the session cannot start, `address` stays empty and the `Reveal`
  // tests are skipped.
  PrivateBus() {
    write_file(dir / "bus.conf", fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)",
                                             dir.path().native()));
    process::Command cmd("dbus-run-session");
    // `exec` puts cat in the shell's place, so no shell is left between the pipe and the end of
    // the session.
    cmd.append({"--config-file=" + (dir / "bus.conf").native(), "--", "/bin/sh", "-c",
                "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat"});
    cmd.in(process::Stdio::Pipe).out(process::Stdio::Pipe);
    auto child = process::spawn(cmd);
    if (!child) return;
    session_ = std::move(*child);
    process::LineReader lines(session_.out.get());
    // Blocks until the first line arrives, which happens only once the daemon is up. Output that
    // ends without a line gives an empty address.
    address = lines.next().value_or("");
  }
  ~PrivateBus() {
    session_.in.reset();  // cat ends, and the bus with it
    // Gives the session five seconds to end by itself before killing it; a session that never
    // started has no process to wait for.
    if (session_.pid() > 0 && !session_.wait_for(5s)) session_.kill();
  }
  TempDir dir;
  std::string address;

 private:
  process::Child session_;
};

// org.freedesktop.FileManager1 on its own connection and thread, recording each ShowItems call.
class FakeFileManager {
 public:
  // `startup_id` is where the activation token arrives, empty when `reveal` was given none. The
  // defaulted comparison lets whole call lists be compared.
  struct Call {
    std::vector<std::string> uris;
    std::string startup_id;
    bool operator==(const Call&) const = default;
  };

  // Starts the thread in the body, when the mutex and state declared after `thread_` already
  // exist. Then it waits until serving has begun or failed, so a test never calls before the name
  // is requested.
  FakeFileManager(const std::string& address, bool answer_with_error) : fail_(answer_with_error) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::Starting; });
  }
  ~FakeFileManager() {
    // `loop_` is set only when serving began; after a failure the thread ends by itself and just
    // has to be joined.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool serving() {
    std::lock_guard lock(mutex_);
    return state_ == State::Serving;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  enum class State { Starting, Serving, Failed };

  // Runs on the serving thread, from its main loop, while the test thread is blocked in ShowItems.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    Call call;
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // "as" yields an iterator that must be freed, while "&s" borrows the string from `params`, so
    // it is copied into `call` below.
    g_variant_get(params, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) call.uris.emplace_back(uri);
    g_variant_iter_free(uris);
    call.startup_id = startup;
    {
      // Recorded before the answer goes out, so a test whose `reveal` has returned finds its call
      // in `calls()`.
      std::lock_guard lock(self->mutex_);
      if (std::string_view(method) == "ShowItems") self->calls_.push_back(call);
    }
    if (self->fail_)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no window");
    else
      g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Changes the state under the lock, so the constructor cannot miss the change between checking
  // it and going to sleep.
  void set_state(State s) {
    {
      std::lock_guard lock(mutex_);
      state_ = s;
    }
    changed_.notify_all();
  }

  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered, so this has to come before that step.
    g_main_context_push_thread_default(context);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    guint id = 0;
    GVariant* owned = nullptr;
    if (bus) {
      // The object is registered before the name is requested, so a client that finds the name
      // also finds the object behind it.
      id = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                             nullptr, nullptr);
      owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    }
    if (owned) {
      g_variant_unref(owned);
      // Set before the state changes: the lock in `set_state` is what makes the pointer visible to
      // the destructor's thread.
      loop_ = g_main_loop_new(context, false);
      set_state(State::Serving);
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    } else {
      set_state(State::Failed);
    }
    // Reached after the loop quits as well as after a failed start, hence the checks. The object
    // goes before its connection, and closing that makes the bus drop the service name.
    if (id) g_dbus_connection_unregister_object(bus, id);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    // Must run on the thread that pushed the context, and before the reference is given up.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  bool fail_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  GMainLoop* loop_ = nullptr;
  std::vector<Call> calls_;
};

class Reveal : public Opening {
 protected:
  void SetUp() override {
    // The base sets PATH first; the opener script below is then written into the folder PATH
    // points to.
    Opening::SetUp();
    // Skipping in SetUp also skips the test body, so machines without dbus-run-session do not
    // report failures.
    if (bus.address.empty()) GTEST_SKIP() << "dbus-run-session could not start a private session bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    fake_opener(bin / "xdg-open", record);
  }
  // Built together with the fixture, before SetUp narrows PATH, so dbus-run-session is still
  // looked up in the real one.
  PrivateBus bus;
};

TEST_F(Reveal, AsksTheFileManagerToShowTheFile) {
  FakeFileManager manager(bus.address, false);
  ASSERT_TRUE(manager.serving());
  ASSERT_TRUE(reveal("/p/a b.txt", "tok-1"));
  ASSERT_TRUE(reveal("/p/ü.txt", std::nullopt));
  // The second call had no token and shows up with an empty startup id; "ü" is encoded as its two
  // UTF-8 bytes.
  std::vector<FakeFileManager::Call> expected{{{"file:///p/a%20b.txt"}, "tok-1"}, {{"file:///p/%C3%BC.txt"}, ""}};
  EXPECT_EQ(manager.calls(), expected);
  EXPECT_FALSE(stdfs::exists(record));  // nothing else was opened
}

TEST_F(Reveal, WithoutAFileManagerOpensTheFolder) {
  // The bus runs, but nobody owns the file manager's name and nothing can be started to provide
  // it, so the call fails and "/p" is opened.
  ASSERT_TRUE(reveal("/p/a.txt", "tok-1"));
  {
    FakeFileManager failing(bus.address, true);  // answers with an error
    ASSERT_TRUE(failing.serving());
    ASSERT_TRUE(reveal("/p/q/b.txt", std::nullopt));
    // Proves that the fallback followed the service's error answer, not a failure to reach it.
    EXPECT_EQ(failing.calls().size(), 1u);
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no bus at all
  ::setenv("XDG_RUNTIME_DIR", bin.path().c_str(), 1);
  // `bin` contains no socket named "bus", so no address is found and no connection is tried. The
  // folder of a file directly under the root is "/" itself.
  ASSERT_TRUE(reveal("/c.txt", std::nullopt));
  EXPECT_EQ(read_file(record), "/p|tok-1\n/p/q|unset\n/|unset\n");
}

TEST_F(Reveal, FailuresNameThePath) {
  // A relative path fails while the URL is built, before the bus or the opener is involved, so the
  // message carries no reason.
  EXPECT_EQ(reveal("p/a.txt", std::nullopt).error(), "Could not show p/a.txt");
  fake_opener(bin / "xdg-open", record, 2);
  // No file manager is running here, so the reason after the path comes from xdg-open.
  EXPECT_EQ(reveal("/p/a.txt", std::nullopt).error(), "Could not show /p/a.txt: the file does not exist");
  stdfs::remove(bin / "xdg-open");
  EXPECT_EQ(reveal("/p/a.txt", std::nullopt).error(), "Could not show /p/a.txt: No such file or directory (os error 2)");
}

// ---- activation tokens from a small compositor ----------------------------------------------

class FakeCompositor {
 public:
  // What the client was observed to do, written on the compositor's thread and copied out by
  // `seen()`.
  struct Seen {
    int bound_version = 0;
    int commits = 0;
    bool extras = false;  // a serial, surface or application id was set
  };

  // Changes XDG_RUNTIME_DIR, where the server creates its socket and the client looks for it, and
  // does not put it back; the test has to hold a SavedEnv. `offer_activation` controls whether the
  // global exists, `send_token` whether a commit is answered.
  FakeCompositor(bool offer_activation, bool send_token) : send_token_(send_token) {
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    display_ = wl_display_create();
    const char* socket = wl_display_add_socket_auto(display_);
    // Made before the thread starts, because a wl_display server object is not thread-safe. From
    // then until the join, only the thread touches `display_`.
    if (offer_activation) wl_global_create(display_, &xdg_activation_v1_interface, 1, this, bind);
    thread_ = std::thread([this] {
      wl_event_loop* loop = wl_display_get_event_loop(display_);
      while (!stop_) {
        // Waits at most 20 ms, so `stop_` is noticed soon even when no client sends anything.
        wl_event_loop_dispatch(loop, 20);
        wl_display_flush_clients(display_);
      }
    });
    // Null when no socket could be made or the connection failed; the tests assert on it before
    // use.
    client_ = socket ? wl_display_connect(socket) : nullptr;
  }
  ~FakeCompositor() {
    // The client leaves while the server still runs. The display is destroyed only after the join,
    // when no other thread uses it any more.
    if (client_) wl_display_disconnect(client_);
    stop_ = true;
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
  }
  wl_display* client() const { return client_; }
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Works for both kinds of resource, since `bind` and `get_token` each store the compositor as
  // user data.
  static FakeCompositor* self(wl_resource* r) { return static_cast<FakeCompositor*>(wl_resource_get_user_data(r)); }
  static void destroy(wl_client*, wl_resource* r) { wl_resource_destroy(r); }
  // The three setters only note that they were called; a plain token request is expected to use
  // none of them.
  static void set_serial(wl_client*, wl_resource* r, uint32_t, wl_resource*) { self(r)->note_extra(); }
  static void set_app_id(wl_client*, wl_resource* r, const char*) { self(r)->note_extra(); }
  static void set_surface(wl_client*, wl_resource* r, wl_resource*) { self(r)->note_extra(); }
  static void commit(wl_client*, wl_resource* r) {
    FakeCompositor* c = self(r);
    {
      std::lock_guard lock(c->mutex_);
      ++c->seen_.commits;
    }
    // Sent from within the commit handler, so it goes out before the reply to the round trip that
    // the client requests next. Without it, that round trip ends with no token.
    if (c->send_token_) xdg_activation_token_v1_send_done(r, "token-1");
  }
  static void get_token(wl_client* client, wl_resource* r, uint32_t id) {
    // Static because libwayland keeps the pointer instead of copying the table. The handlers are
    // matched by position, so their order must follow the protocol's requests.
    static const struct xdg_activation_token_v1_interface impl{set_serial, set_app_id, set_surface, commit, destroy};
    wl_resource* token = wl_resource_create(client, &xdg_activation_token_v1_interface, wl_resource_get_version(r), id);
    wl_resource_set_implementation(token, &impl, self(r), nullptr);
  }
  static void activate(wl_client*, wl_resource*, const char*, wl_resource*) {}
  static void bind(wl_client* client, void* data, uint32_t version, uint32_t id) {
    static const struct xdg_activation_v1_interface impl{destroy, get_token, activate};
    auto* c = static_cast<FakeCompositor*>(data);
    {
      std::lock_guard lock(c->mutex_);
      // The version the client asked for, which may be lower than the one offered.
      c->seen_.bound_version = static_cast<int>(version);
    }
    wl_resource* r = wl_resource_create(client, &xdg_activation_v1_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(r, &impl, c, nullptr);
  }
  void note_extra() {
    std::lock_guard lock(mutex_);
    seen_.extras = true;
  }

  // Declared first, so the folder exists before the socket is made in it and is removed last.
  TempDir runtime_;
  bool send_token_;
  wl_display* display_ = nullptr;
  wl_display* client_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  Seen seen_;
};

TEST(WaylandToken, CommittedAtOnceWithNothingSet) {
  // Taken before the compositor is built, as its constructor changes the environment.
  testing::SavedEnv saved = saved_env();
  FakeCompositor compositor(true, true);
  ASSERT_NE(compositor.client(), nullptr);
  EXPECT_EQ(wayland_token(compositor.client()), "token-1");
  EXPECT_EQ(wayland_token(compositor.client()), "token-1");  // the connection is left usable
  auto seen = compositor.seen();
  EXPECT_EQ(seen.bound_version, 1);
  // One commit for each of the two calls: a token is requested anew every time, not cached.
  EXPECT_EQ(seen.commits, 2);
  EXPECT_FALSE(seen.extras);
  // Nothing was put on the toolkit's own queue.
  EXPECT_EQ(wl_display_dispatch_pending(compositor.client()), 0);
}

TEST(WaylandToken, WithoutATokenWarnsAndGivesNone) {
  testing::SavedEnv saved = saved_env();
  testing::capture_logs();
  size_t before = testing::captured_logs().size();
  {
    // Fails after the first round trip, as the registry never announces the activation global.
    FakeCompositor without(false, true);
    ASSERT_NE(without.client(), nullptr);
    EXPECT_EQ(wayland_token(without.client()), std::nullopt);
  }
  {
    // Here the global is bound and the commit arrives, but no token follows, so the second round
    // trip ends empty-handed.
    FakeCompositor silent(true, false);
    ASSERT_NE(silent.client(), nullptr);
    EXPECT_EQ(wayland_token(silent.client()), std::nullopt);
  }
  // Rejected before any Wayland function is called.
  EXPECT_EQ(wayland_token(nullptr), std::nullopt);
  const std::string why = "Could not get an activation token, so the window may open behind: ";
  std::vector<testing::LogLine> expected{
      {logging::LogLevel::Warning, "quorbelin_server::system::launch", why + "The compositor does not offer xdg_activation_v1"},
      {logging::LogLevel::Warning, "quorbelin_server::system::launch", why + "The compositor sent no activation token"},
      {logging::LogLevel::Warning, "quorbelin_server::system::launch", why + "There is no Wayland connection"}};
  // Comparing the full list also shows that each failed request logs exactly one warning, in call
  // order.
  EXPECT_EQ(logged_since(before), expected);
}

}  // namespace
}  // namespace quorbelin::system::launch
