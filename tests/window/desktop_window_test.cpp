// The real window on the desktop: the chosen logo as the window's icon (after "save_settings" and
// after a restart); without a tray the warning in "main.log" and a close from the window manager
// ending the application; with a tray (a StatusNotifierWatcher with a host on the test's session
// bus) a close that hides the window while a turn of the stand-in Claude Code goes on, "Task
// complete" from the test's notification server, the tray's menu bringing the window back or
// quitting; a hidden window kept hidden when the logo changes; and the opening commands reaching
// a fake `xdg-open` and editor.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/uuid.h"
#include "persistence/store.h"
#include "shell/testing/desktop_services.h"
#include "shell/webdriver.h"
#include "system/dirs.h"

// Last: Xlib's macros (Status, None, Bool) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "system/test_support.h"
#include "window/main_window.h"

namespace {

namespace fs = std::filesystem;
namespace desktop = quorbelin::desktop::shell::testing;
namespace wt = quorbelin::window_testing;
using namespace std::chrono_literals;
using quorbelin::webdriver::json;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}


// The colour (0xRRGGBB) of the first (256 x 256) icon of _NET_WM_ICON in the middle of the cube's
// top face; 0 when there is none.
unsigned long top_face_colour(const std::string& id) {
  std::string icons = output_of("xprop -len 1000000 -notype -id " + id + " 32c _NET_WM_ICON");
  std::vector<unsigned long> numbers;
  for (size_t at = icons.find('='); at != std::string::npos && at + 1 < icons.size(); at = icons.find(',', at + 1))
    numbers.push_back(std::strtoul(icons.c_str() + at + 1, nullptr, 10));
  if (numbers.size() < 2 + 256 * 256 || numbers[0] != 256) return 0;
  return numbers[2 + 70 * 256 + 128] & 0xffffff;
}

// The process that owns the main window (_NET_WM_PID), or 0.
pid_t window_pid() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  Window window = wt::main_window();
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      count == 1)
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  XCloseDisplay(display);
  return pid;
}

// Polls `done` until it holds or `limit` passes; its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(100ms)) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return done();
  }
}

class DesktopWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void settings_ready() {
    wait_until("return true", [&](const json&) { return page_call("get_settings").contains("ok"); });
  }
  json save_logo(const std::string& logo) {
    json settings = page_call("get_settings")["ok"];
    settings["logo"] = logo;
    return page_call("save_settings", {{"settings", settings}});
  }
  unsigned long wait_for_colour(unsigned long wanted) {
    unsigned long seen = 0;
    for (int i = 0; i < 600 && seen != wanted; ++i) {
      seen = top_face_colour(wt::main_window_id());
      if (seen != wanted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return seen;
  }
};

TEST_F(DesktopWindow, TheChosenLogoIsTheWindowsIconAfterSavingAndAfterARestart) {
  if (delegated_) return;
  start(QUORBELIN_APP);
  settings_ready();
  EXPECT_EQ(wait_for_colour(0xE83CF0), 0xE83CF0u) << "the default logo, flare, is the window's icon";
  EXPECT_EQ(save_logo("gold"), json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for_colour(0xFFE08A), 0xFFE08Au);
  stop();
  start(QUORBELIN_APP);
  settings_ready();
  EXPECT_EQ(wait_for_colour(0xFFE08A), 0xFFE08Au);
}

TEST_F(DesktopWindow, WithoutATrayClosingTheWindowEndsTheApplication) {
  if (delegated_) return;
  start(QUORBELIN_APP);
  settings_ready();
  // The log is written behind the application's back; it gets there soon after set-up.
  fs::path logs = home_ / ".local/state/quorbelin/logs";
  const std::string warning = "system tray unavailable, closing the window quits: no StatusNotifier watcher";
  std::string text;
  for (int i = 0; i < 600 && text.find(warning) == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream log(fs::directory_iterator(logs)->path() / "main.log");
    text.assign(std::istreambuf_iterator<char>(log), {});
  }
  EXPECT_NE(text.find(warning), std::string::npos) << text;

  pid_t pid = window_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wt::close_main_window());
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = kill(pid, 0) != 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << "the application still runs after its window closed";
}

// The processes whose program is `program` (the stand-in Claude Code) working in `folder`, each with
// its process group. Other tests on the machine run the same program in folders of their own.
std::vector<std::pair<pid_t, pid_t>> processes_of(const fs::path& program, const fs::path& folder) {
  std::vector<std::pair<pid_t, pid_t>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != program || fs::read_symlink(entry.path() / "cwd", ec) != folder)
      continue;
    std::string text = quorbelin::system::testing::read_file(entry.path() / "stat");
    // pid (comm) state ppid pgrp ...: the name may hold spaces, so fields are counted after ')'.
    int ppid = 0, group = 0;
    char state;
    if (sscanf(text.c_str() + text.rfind(')') + 1, " %c %d %d", &state, &ppid, &group) == 3)
      found.emplace_back(std::stoi(name), group);
  }
  return found;
}

// Whether any process is left in process group `group`.
bool group_alive(pid_t group) { return kill(-group, 0) == 0; }

// The processes of group `group`, each as "pid state command", for a failure's message.
std::string group_members(pid_t group) {
  std::string members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = quorbelin::system::testing::read_file(entry.path() / "stat");
    int ppid = 0, pgrp = 0;
    char state = '?';
    if (text.rfind(')') == std::string::npos ||
        sscanf(text.c_str() + text.rfind(')') + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || pgrp != group)
      continue;
    std::string args = quorbelin::system::testing::read_file(entry.path() / "cmdline");
    std::replace(args.begin(), args.end(), '\0', ' ');
    std::string parent = quorbelin::system::testing::read_file(fs::path("/proc") / std::to_string(ppid) / "cmdline");
    std::replace(parent.begin(), parent.end(), '\0', ' ');
    members += fmt::format("\n{} {} (parent {}: {}) {}", name, state, ppid, parent.substr(0, 200), args.substr(0, 200));
  }
  return members;
}

// The names of the threads of process `pid`.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// The lines a recording program has written so far.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A PNG's width, height and colour type from its header; zeros when it is not one.
std::tuple<int, int, int> png_shape(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char header[26] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header) || header[1] != 'P' || header[2] != 'N') return {0, 0, 0};
  auto number = [&](int at) { return header[at] << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3]; };
  return {number(16), number(20), header[25]};
}

// The application with a tray: a StatusNotifierWatcher with a host and a notification server on
// the test's session bus, a project with two chats whose agent is the stand-in Claude Code, and
// recording stand-ins for `xdg-open`, an editor and "kbuildsycoca6" first on the search path.
class TrayWindow : public DesktopWindow {
 protected:
  static constexpr const char* kSession = "6f1c2a8e-3b7d-4e59-9a10-2c4d5e6f7a8b";

  void prepare_environment() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    watcher_ = std::make_unique<desktop::StatusNotifierWatcher>(bus, true);
    notifications_ = std::make_unique<desktop::NotificationServer>(bus);

    // The programs the application starts, each writing its name, arguments and activation token.
    fs::path programs = home_ / "programs";
    fs::create_directories(programs);
    records_ = home_ / "opened.txt";
    refreshes_ = home_ / "kbuildsycoca6-runs.txt";
    for (const char* name : {"xdg-open", "idea", "kbuildsycoca6"}) {
      fs::path file = programs / name;
      fs::path record = std::string_view(name) == "kbuildsycoca6" ? refreshes_ : records_;
      std::ofstream(file) << "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$(basename \"$0\")\" \"$*\" "
                             "\"${XDG_ACTIVATION_TOKEN-none}\" >> '" << record.string() << "'\n";
      fs::permissions(file, fs::perms::owner_all);
    }
    std::string path = programs.string() + ":/usr/local/bin:/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    setenv("QUORBELIN_LOGIN_ENV", "1", 1);
    // The package's launcher entry, for the logo's changes to rewrite.
    fs::path launcher = fs::path(QUORBELIN_LAUNCHER_ENTRY);
    identifier_ = launcher.stem().string();
    fs::create_directories(home_ / "data/applications");
    fs::copy_file(launcher, home_ / "data/applications" / launcher.filename());

    project_ = home_ / "code" / "shop";
    fs::create_directories(project_ / "src");
    std::ofstream(project_ / "src" / "total.py") << "print(1)\n";
    auto dirs = quorbelin::system::dirs::Dirs::make(home_ / "config", home_ / "data", home_ / "cache");
    auto store = quorbelin::persistence::Store::open(dirs.data);
    ASSERT_TRUE(store) << store.error();
    project_id_ = quorbelin::uuid::v4();
    ASSERT_TRUE((*store)->update_settings([&](quorbelin::settings::Settings& s) {
      s.onboarded = true;
      s.agents = {quorbelin::provider::types::AgentKind::Claude};
      s.agent_paths[quorbelin::provider::types::AgentKind::Claude] = STAND_IN_CLAUDE;
      s.projects = {{project_id_, "shop", fs::canonical(project_).string()}};
      s.active_project_id = project_id_;
    }));
    std::vector<quorbelin::persistence::Thread> threads;
    for (const char* title : {"Checkout rounding", "Invoice totals", "Refund rules"}) {
      quorbelin::persistence::Thread thread;
      thread.id = quorbelin::uuid::v4();
      thread.project_id = project_id_;
      thread.title = title;
      thread.created_at = 1765000000000;
      threads.push_back(thread);
    }
    first_ = threads[0].id;
    second_ = threads[1].id;
    third_ = threads[2].id;
    ASSERT_TRUE((*store)->insert_threads(threads));
    ASSERT_TRUE((*store)->set_state("last_thread_id", first_));
    script_ = home_ / "claude-script.txt";
    setenv("FAKE_AGENT_SCRIPT", script_.c_str(), 1);
  }

  // The stand-in's script: one reply in `pieces` pieces `pause` apart and the turn's end (none when
  // `endless`: the reply stalls). Each chat's agent process follows it from the start.
  void write_script(int pieces, std::chrono::milliseconds pause, bool endless = false) {
    std::ofstream out(script_);
    auto line = [&](json value) {
      value["session_id"] = kSession;
      out << "print " << value.dump() << "\n";
    };
    auto event = [&](json e) { line({{"type", "stream_event"}, {"event", e}, {"parent_tool_use_id", nullptr}}); };
    out << "wait-input\n";
    line({{"type", "system"}, {"subtype", "init"}, {"cwd", project_.string()}, {"tools", json::array()},
          {"model", "claude-sonnet-4-5"}, {"permissionMode", "bypassPermissions"}});
    json message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-sonnet-4-5"},
                    {"content", json::array()}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}};
    event({{"type", "message_start"}, {"message", message}});
    event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    std::string full;
    for (int i = 0; i < pieces; ++i) {
      std::string piece = fmt::format("Reply piece {}. ", i + 1);
      full += piece;
      event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
      out << "sleep " << pause.count() << "\n";
    }
    if (endless) {
      out << "sleep 600000\n";
      return;
    }
    message["content"] = json::array({{{"type", "text"}, {"text", full}}});
    line({{"type", "assistant"}, {"message", message}, {"parent_tool_use_id", nullptr}});
    event({{"type", "content_block_stop"}, {"index", 0}});
    event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 20}}}});
    event({{"type", "message_stop"}});
    line({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 400}, {"num_turns", 1},
          {"result", full}, {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 20}}}});
    out << "wait-input\n";
  }

  // The tray's item once it has registered, and the way to call it.
  desktop::StatusNotifierWatcher::Item tray_item() {
    EXPECT_TRUE(eventually([&] { return !watcher_->items().empty(); })) << "the tray's item never registered";
    return watcher_->items().empty() ? desktop::StatusNotifierWatcher::Item{} : watcher_->items()[0];
  }
  // Clicks the tray menu's entry labelled `label`.
  void choose_in_tray(const std::string& label) {
    EXPECT_TRUE(desktop::choose_in_menu(tray_item(), label)) << "no " << label << " in the tray's menu";
  }

  void send(const std::string& thread, const std::string& text) {
    json sent = page_call("send_message", {{"threadId", thread}, {"text", text}, {"attachments", json::array()},
                                           {"queue", false}});
    ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  }
  // The status of the chat's last message ("streaming", "complete", ...), empty before any.
  std::string last_status(const std::string& thread) {
    json messages = page_call("get_thread", {{"id", thread}}).value("ok", json::object()).value("messages", json::array());
    return messages.empty() ? "" : messages.back().value("status", "");
  }
  // Whether the chat's one turn has ended with its reply complete.
  bool turn_ended(const std::string& thread) {
    json messages = page_call("get_thread", {{"id", thread}}).value("ok", json::object()).value("messages", json::array());
    return messages.size() == 2 && messages.back().value("status", "") == "complete";
  }
  // The chat's title as the engine holds it (a new chat takes its first message's words).
  std::string title_of(const std::string& thread) {
    return page_call("get_thread", {{"id", thread}}).value("ok", json::object()).value("title", "");
  }
  bool page_shows(const std::string& text) {
    return script("return document.body.innerText.includes(arguments[0])", {text}) == true;
  }

  std::unique_ptr<desktop::StatusNotifierWatcher> watcher_;
  std::unique_ptr<desktop::NotificationServer> notifications_;
  fs::path records_, refreshes_, project_, script_;
  std::string identifier_, project_id_, first_, second_, third_;
};

// A close with a tray hides the window; the turn goes on and its end, with nobody looking, is one
// "Task complete" with the chat's title and the chosen logo's picture. "Show Quorbelin" brings the
// same page back, focused, and a turn that ends in front of the person notifies nothing.
TEST_F(TrayWindow, AClosedWindowKeepsItsTurnAndTheTrayBringsItBack) {
  if (delegated_) return;
  // Each chat has an agent process of its own: every one of them gives this one slow reply.
  write_script(24, 250ms);
  start(QUORBELIN_APP);
  settings_ready();
  tray_item();
  wait_until("return document.querySelector('[aria-label=\"Message\"][contenteditable=\"true\"]') !== null",
             [](const json& v) { return v == true; });
  // Marks this page: a reload would lose it.
  script("window.__beforeClose = true; return true;");

  send(first_, "Round the totals once");
  EXPECT_TRUE(eventually([&] { return last_status(first_) == "streaming"; })) << "the reply never started";
  ASSERT_TRUE(wt::close_main_window());
  EXPECT_TRUE(eventually([] { return !wt::main_window_shown(); })) << "the close did not hide the window";
  EXPECT_EQ(last_status(first_), "streaming") << "the reply ended before the window was hidden";
  EXPECT_GT(window_pid(), 0) << "the application ended at the close";
  EXPECT_TRUE(eventually([&] { return turn_ended(first_); }, 120s)) << "the turn did not go on while hidden";
  EXPECT_TRUE(eventually([&] { return !notifications_->notices().empty(); })) << "no notification";
  auto notices = notifications_->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].summary, "Task complete");
  EXPECT_EQ(notices[0].body, title_of(first_));
  EXPECT_EQ(notices[0].app, "Quorbelin");
  const fs::path icon = home_ / "cache" / identifier_ / "logos" / "flare.png";
  EXPECT_EQ(notices[0].icon, icon.string());
  EXPECT_EQ(png_shape(icon), std::make_tuple(512, 512, 6)) << "not a 512 x 512 RGBA picture";

  choose_in_tray("Show Quorbelin");
  EXPECT_TRUE(eventually(wt::main_window_shown)) << "\"Show Quorbelin\" did not show the window";
  EXPECT_EQ(script("return window.__beforeClose === true"), true) << "the page was reloaded";
  // The page had every event of the turn while hidden: the whole reply is there.
  EXPECT_TRUE(eventually([&] { return page_shows("Reply piece 24."); })) << "the page missed the reply's end";
  wait_until("return document.hasFocus()", [](const json& v) { return v == true; });

  // In front: a turn's end notifies nothing. The bus hands one sender's messages over in order, so
  // once a later chat's notice (sent with the window hidden again) is in, an earlier one would have
  // been too.
  send(second_, "Sum the invoice");
  EXPECT_TRUE(eventually([&] { return turn_ended(second_); }, 120s));
  ASSERT_TRUE(wt::close_main_window());
  EXPECT_TRUE(eventually([] { return !wt::main_window_shown(); }));
  send(third_, "List the refund rules");
  EXPECT_TRUE(eventually([&] { return notifications_->notices().size() >= 2; }, 120s));
  notices = notifications_->notices();
  ASSERT_EQ(notices.size(), 2u) << notices.back().body;
  EXPECT_EQ(notices[1].body, title_of(third_));
  EXPECT_NE(notices[0].body, notices[1].body);
}

// "Quit" in the tray's menu with a turn running: the agent and its process group end, and the
// application exits with status 0.
TEST_F(TrayWindow, QuitInTheTrayEndsARunningTurnAndTheApplication) {
  if (delegated_) return;
  write_script(2, 0ms, true);
  // WebKitWebDriver starts the application; a wrapper of the test's own keeps its exit status, written
  // aside and renamed into place so that the file is never seen before its number is in it. The
  // sanitizer build's leak check at exit stops the world with a tracer that crashes among GTK's and
  // WebKit's threads and would turn the status into its own; the application's status is the point.
  fs::path wrapper = home_ / "quorbelin-wrapper", status = home_ / "exit-status";
  std::ofstream(wrapper) << "#!/bin/sh\nASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" '"
                         << QUORBELIN_APP << "' \"$@\"\necho $? > '" << status.string()
                         << ".part' && mv '" << status.string() << ".part' '" << status.string() << "'\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  start(wrapper.string());
  settings_ready();
  tray_item();
  send(first_, "Round the totals slowly");
  ASSERT_TRUE(eventually([&] { return last_status(first_) == "streaming"; })) << "the reply never started";
  auto agents = processes_of(fs::canonical(STAND_IN_CLAUDE), fs::canonical(project_));
  ASSERT_FALSE(agents.empty()) << "the stand-in agent is not running";

  pid_t app = window_pid();
  choose_in_tray("Quit");
  EXPECT_TRUE(eventually([&] { return fs::exists(status); })) << "the application did not exit";
  EXPECT_TRUE(eventually([&] { return kill(app, 0) != 0; })) << "the application still runs";
  std::ifstream read(status);
  std::string code;
  read >> code;
  EXPECT_EQ(code, "0");
  // The exit signals the agents' groups and does not wait for them to be gone.
  for (auto [pid, group] : agents)
    EXPECT_TRUE(eventually([group] { return !group_alive(group); }, 10s))
        << "a process of agent " << pid << "'s group is left:" << group_members(group);
  session_.clear();  // the application is gone, and its session with it
}

// A logo change while the window is hidden in the tray: the launcher is refreshed, the window takes
// the new icon, and it stays hidden; shown again, it has that icon.
TEST_F(TrayWindow, AHiddenWindowStaysHiddenWhenTheLogoChanges) {
  if (delegated_) return;
  write_script(0, 0ms);
  start(QUORBELIN_APP);
  settings_ready();
  tray_item();
  pid_t pid = window_pid();
  ASSERT_GT(pid, 0);
  auto kbuildsycoca_runs = [&] { return lines_of(refreshes_).size(); };
  auto refreshing = [&] {
    auto names = thread_names(pid);
    return std::find(names.begin(), names.end(), "launcher-icon") != names.end();
  };
  // The start put the default logo on the launcher; its refresh remapped the shown window.
  EXPECT_TRUE(eventually([&] { return kbuildsycoca_runs() == 1 && !refreshing(); }));
  EXPECT_TRUE(eventually(wt::main_window_shown));

  ASSERT_TRUE(wt::close_main_window());
  EXPECT_TRUE(eventually([] { return !wt::main_window_shown(); }));
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = wt::main_window();
  XSelectInput(display, window, StructureNotifyMask);
  XSync(display, False);
  EXPECT_EQ(save_logo("gold"), json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for_colour(0xFFE08A), 0xFFE08Au) << "the hidden window did not take the new icon";
  // The refresh ends by handing the remap to the main loop; a round trip through that loop after
  // the refresh is gone has seen it.
  EXPECT_TRUE(eventually([&] { return kbuildsycoca_runs() == 2 && !refreshing(); }));
  settings_ready();
  XSync(display, False);
  bool mapped = false;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    mapped = mapped || event.type == MapNotify;
  }
  XCloseDisplay(display);
  EXPECT_FALSE(mapped) << "the hidden window was shown for the remap";
  EXPECT_FALSE(wt::main_window_shown());

  choose_in_tray("Show Quorbelin");
  EXPECT_TRUE(eventually(wt::main_window_shown));
  EXPECT_EQ(wait_for_colour(0xFFE08A), 0xFFE08Au);
}

// The opening commands through the command table on X11: the link, the file, the editor and the
// folder of a revealed file (no file manager on this bus) reach the recording programs, with no
// activation token (that is Wayland's).
TEST_F(TrayWindow, TheOpeningCommandsReachTheOpenerAndTheEditor) {
  if (delegated_) return;
  write_script(0, 0ms);
  start(QUORBELIN_APP);
  settings_ready();
  const std::string root = fs::canonical(project_).string();
  struct Case {
    std::string command;
    json args;
    std::string recorded;
  };
  std::vector<Case> cases = {
      {"open_url", {{"url", "https://example.com/a?b=c"}}, "xdg-open|https://example.com/a?b=c|none"},
      {"open_file", {{"projectId", project_id_}, {"path", "src/total.py"}}, "xdg-open|" + root + "/src/total.py|none"},
      {"open_in_editor", {{"projectId", project_id_}, {"path", "src/total.py"}}, "idea|" + root + "/src/total.py|none"},
      {"reveal_file", {{"projectId", project_id_}, {"path", "src/total.py"}}, "xdg-open|" + root + "/src|none"},
  };
  for (const Case& c : cases) {
    fs::remove(records_);
    EXPECT_EQ(page_call(c.command, c.args), json({{"ok", nullptr}})) << c.command;
    EXPECT_TRUE(eventually([&] { return !lines_of(records_).empty(); })) << c.command << " started nothing";
    EXPECT_EQ(lines_of(records_), std::vector<std::string>{c.recorded}) << c.command;
  }
}

}  // namespace
