// Activation tokens asked on a stand-in main thread, handed by the opening commands to a fake
// "xdg-open" that records XDG_ACTIVATION_TOKEN; on a real compositor, a headless sway.
#include "activation.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <wayland-client.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "commands/registry.h"
#include "shell/commands.h"
#include "system/launch.h"
#include "system/process.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::desktop {
namespace {

namespace fs = std::filesystem;
namespace testing_ = quorbelin::system::testing;
using shell::Answer;

// The window's main loop as the commands see it: tasks run in order on one thread of its own.
class MainThread {
 public:
  MainThread() : thread_([this] { run(); }) {}
  ~MainThread() { stop(); }
  // True means the task will run: the flag and the queue change under one mutex, and run() empties
  // the queue before it ends. After stop() the task is refused, which callers see as false.
  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
    wake_.notify_one();
    return true;
  }
  // Lets queued tasks finish, then joins. The lock is released before the join because run() needs
  // the mutex to see the flag. A second call, such as the destructor's after an explicit stop,
  // finds nothing to join. Must not be called from a task.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
      // The wait ends with an empty queue only once stopped, so this return never drops a task.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  // Declared last so that the mutex, queue and flag exist before the constructor starts run() on
  // them.
  std::thread thread_;
};

// The command side of the program without its window: the main thread and the display are supplied
// by the test. Services is built from the pool, state and previews declared above it, so the
// member order matters.
struct Shell {
  shell::ThreadPool pool{"test-commands", 2, 8};
  shell::SharedState state;
  shell::PreviewScope previews;
  shell::Services services{pool, state, previews, std::make_shared<shell::Outbox>(), {}, {}, {}, {}};
  shell::CommandTable table{pool};
  MainThread main;
  std::atomic<int> asked{0};
  std::atomic<bool> asked_elsewhere{false};

  explicit Shell(std::function<void*()> display) {
    services.post = [this](std::function<void()> task) { return main.post(std::move(task)); };
    services.main_loop_running = [] { return true; };
    services.wayland_display = [this, display = std::move(display)] {
      ++asked;
      if (std::this_thread::get_id() != main.id()) asked_elsewhere = true;
      return display();
    };
    commands::register_all(services, table);
  }

  // Sends one command through the table and blocks until it is answered. Both responder callbacks
  // share the promise; an answer given as JSON text is parsed, so either kind compares as an
  // Answer.
  Answer call(std::string name, const Json& args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    shell::Call call{.command = std::move(name),
                     .args = args,
                     .page = {.generation = services.outbox->page()},
                     .responder = shell::Responder([answer](Answer a) { answer->set_value(std::move(a)); },
                                                   [answer](std::string text) { answer->set_value(*json::parse(text)); }),
                     .outbox = services.outbox};
    EXPECT_TRUE(table.route(call));
    return answer->get_future().get();
  }
};

// A fake "xdg-open" first on PATH that appends "argument|token" to a record.
struct FakeOpener {
  testing_::SavedEnv saved{{"PATH", "XDG_ACTIVATION_TOKEN", "DBUS_SESSION_BUS_ADDRESS"}};
  testing_::TempDir bin;
  fs::path record = bin / "opened";
  FakeOpener() {
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorbelin-test-bus", 1);
    // The script prints "unset" only when the variable is missing, so an empty token shows up as
    // nothing after the bar and the two cases stay apart.
    testing_::write_script(bin / "xdg-open",
                           fmt::format("printf '%s|%s\\n' \"$1\" \"${{XDG_ACTIVATION_TOKEN-unset}}\" >> '{}'", record.string()));
    testing_::prepend_path(bin.path());
  }
  // Waits until the record holds at least this many lines, since the opener runs as a process of
  // its own. Each try rereads the whole file, hence the clear, and counts only text closed by a
  // newline, so a half-written line is left for the next try.
  std::vector<std::string> lines(size_t count) {
    std::vector<std::string> seen;
    testing_::eventually([&] {
      std::string text = fs::exists(record) ? testing_::read_file(record) : "";
      seen.clear();
      for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        seen.push_back(text.substr(start, end - start));
      return seen.size() >= count;
    });
    return seen;
  }
};

// Three ways in which the task never runs: refused by post, accepted but destroyed, and accepted
// but kept while the loop ends. Each must yield none rather than leave the caller waiting.
TEST(Activation, ARefusedOrDroppedTaskGivesNoneAtOnce) {
  shell::ThreadPool pool{"test", 1, 1};
  shell::SharedState state;
  shell::PreviewScope previews;
  shell::Services services{pool, state, previews, std::make_shared<shell::Outbox>(), {}, {}, {}, {}};
  bool display_asked = false;
  services.wayland_display = [&]() -> void* {
    display_asked = true;
    return nullptr;
  };
  services.post = [](std::function<void()>) { return false; };
  EXPECT_EQ(activation::token(services), std::nullopt);
  services.post = [](std::function<void()> task) {
    std::function<void()> dropped = std::move(task);  // never run
    return true;
  };
  EXPECT_EQ(activation::token(services), std::nullopt);
  // Posted but left waiting while the loop ends.
  std::function<void()> kept;
  bool running = true;
  services.post = [&](std::function<void()> task) {
    kept = std::move(task);
    // The loop reports its end only after the task is stored, so the wait must notice
    // main_loop_running, as the task itself is neither run nor destroyed.
    running = false;
    return true;
  };
  services.main_loop_running = [&] { return running; };
  EXPECT_EQ(activation::token(services), std::nullopt);
  EXPECT_FALSE(display_asked);
}

// On X11 there is no token and the opening happens all the same.
TEST(Activation, WithoutWaylandTheCommandsOpenWithoutAToken) {
  FakeOpener opener;
  Shell shell([]() -> void* { return nullptr; });
  EXPECT_EQ(shell.call("open_url", Json{{"url", "https://example.org/a"}}), Answer(Json(nullptr)));
  EXPECT_THAT(opener.lines(1), ::testing::ElementsAre("https://example.org/a|unset"));
  EXPECT_EQ(shell.asked.load(), 1);
  EXPECT_FALSE(shell.asked_elsewhere);
}

TEST(Activation, TheOpeningSentences) {
  FakeOpener opener;
  Shell shell([]() -> void* { return nullptr; });
  testing_::TempDir dir;
  testing_::write_file(dir / "file", "x");
  // A regular file stands where a parent folder is needed, so creation fails with ENOTDIR.
  auto created = commands::open_folder(shell.services, dir / "file" / "sub");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), fmt::format("Could not create {}: Not a directory", (dir / "file" / "sub").string()));
  EXPECT_TRUE(commands::open_folder(shell.services, dir / "new" / "folder"));
  EXPECT_TRUE(fs::is_directory(dir / "new" / "folder"));
  EXPECT_THAT(opener.lines(1), ::testing::ElementsAre((dir / "new" / "folder").string() + "|unset"));

  ::setenv("PATH", (dir / "empty").c_str(), 1);
  // PATH now names a folder that was never made, so neither a viewer nor an editor can be found.
  auto opened = commands::open_in_viewer(shell.services, dir / "file");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), ::testing::StartsWith(fmt::format("Could not open {}: ", (dir / "file").string())));
  auto edited = commands::edit_file(shell.services, dir.path(), "file");
  ASSERT_FALSE(edited);
  EXPECT_THAT(edited.error(), ::testing::StartsWith("No editor found (tried "));
}

// A headless sway, run as an unprivileged user when the test runs as root (sway refuses root).
class HeadlessSway {
 public:
  // Returns null with the reason in `why` when the compositor cannot be brought up, and the caller
  // skips its test. On those early returns the unique_ptr destroys the half-built object, whose
  // destructor stops a child already started.
  static std::unique_ptr<HeadlessSway> start(std::string& why) {
    std::unique_ptr<HeadlessSway> sway(new HeadlessSway);
    fs::path runtime = sway->dir_ / "runtime";
    fs::create_directories(runtime);
    testing_::write_file(sway->dir_ / "config", "");
    system::process::Command cmd(geteuid() == 0 ? "setpriv" : "sway");
    if (geteuid() == 0) {
      if (::chown(runtime.c_str(), 65534, 65534) != 0 || ::chown(sway->dir_.path().c_str(), 65534, 65534) != 0 ||
          ::chown((sway->dir_ / "config").c_str(), 65534, 65534) != 0) {
        why = "the compositor's folder cannot be handed to an unprivileged user";
        return nullptr;
      }
      cmd.append({"--reuid=65534", "--regid=65534", "--clear-groups", "sway"});
    }
    ::chmod(runtime.c_str(), 0700);
    cmd.append({"-c", (sway->dir_ / "config").string()})
        .set_env("XDG_RUNTIME_DIR", runtime.string())
        .set_env("HOME", sway->dir_.path().string())
        .set_env("WLR_BACKENDS", "headless")
        .set_env("WLR_RENDERER", "pixman")
        .set_env("WLR_LIBINPUT_NO_DEVICES", "1")
        .remove_env("WAYLAND_DISPLAY")
        .remove_env("DISPLAY")
        .streams(system::process::Stdio::Null, system::process::Stdio::Null, system::process::Stdio::Null)
        .dies_with_parent();
    auto child = system::process::spawn(cmd);
    if (!child) {
      why = "sway cannot start: " + child.error().message + " (package sway)";
      return nullptr;
    }
    sway->child_ = std::move(*child);
    fs::path socket = runtime / "wayland-1";
    // The socket file can appear before the compositor accepts on it, so a failed connect is
    // simply tried again. The absolute path makes the client ignore its own XDG_RUNTIME_DIR.
    if (!testing_::eventually([&] { return fs::exists(socket) && (sway->client_ = wl_display_connect(socket.c_str())); })) {
      why = "sway gave no Wayland socket";
      return nullptr;
    }
    return sway;
  }
  // Disconnects first, then kills the child and reaps it with wait. dir_ is destroyed after this
  // body, so the compositor is gone before its folder.
  ~HeadlessSway() {
    if (client_) wl_display_disconnect(client_);
    if (child_) {
      child_->kill();
      child_->wait();
    }
  }
  wl_display* client() const { return client_; }

 private:
  HeadlessSway() = default;
  testing_::TempDir dir_;
  std::optional<system::process::Child> child_;
  wl_display* client_ = nullptr;
};

TEST(Activation, OnWaylandEachOpeningHandsAFreshToken) {
  std::string why;
  auto sway = HeadlessSway::start(why);
  if (!sway) GTEST_SKIP() << why;
  // Probes once for a token, so a compositor without activation support skips the test instead of
  // failing it.
  if (!system::launch::wayland_token(sway->client())) GTEST_SKIP() << "this sway hands out no activation tokens";
  FakeOpener opener;
  // Built after sway and so destroyed before it: the main thread has ended by the time the
  // connection is closed.
  Shell shell([&]() -> void* { return sway->client(); });
  EXPECT_EQ(shell.call("open_url", Json{{"url", "https://example.org/1"}}), Answer(Json(nullptr)));
  EXPECT_EQ(shell.call("open_url", Json{{"url", "https://example.org/2"}}), Answer(Json(nullptr)));
  auto lines = opener.lines(2);
  ASSERT_EQ(lines.size(), 2u);
  std::string first = lines[0].substr(lines[0].find('|') + 1), second = lines[1].substr(lines[1].find('|') + 1);
  EXPECT_TRUE(lines[0].starts_with("https://example.org/1|"));
  EXPECT_NE(first, "unset");
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_FALSE(shell.asked_elsewhere) << "the display is the main thread's";
}

}  // namespace
}  // namespace quorbelin::desktop
