// The set-up step against real folders: the launch's "main.log", the shared state it fills, a
// failing step reported through the panic hook, and the hook itself.
#include "setup.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/record.h"
#include "config.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "logging/app_log.h"
#include "logging/files.h"
#include "logging/core/log.h"
#include "logging/setup.h"
#include "logging/test_support.h"
#include "orchestration/turn/test_agents.h"
#include "panic.h"
#include "persistence/database.h"
#include "persistence/store.h"
#include "server.h"

namespace quorbelin::desktop {
namespace {

namespace fs = std::filesystem;
using logging::testing::lines_of;
using logging::testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The launch folder is fixed once per process and every later set-up logs into it, whatever its
// HOME. So that no test depends on which one fixed it first (and no test's folder outlives its
// removal), the program fixes it before any test, in a folder that lasts as long as the program.
class LaunchFolder : public ::testing::Environment {
 public:
  void SetUp() override { logging::files::session_dir(logs_.path()); }

 private:
  TempDir logs_;
};
[[maybe_unused]] const auto* const kLaunchFolder = ::testing::AddGlobalTestEnvironment(new LaunchFolder);

// The lines the launch's "main.log" gained after its first `offset` bytes.
std::vector<std::string> main_log_since(uintmax_t offset) {
  logging::flush_logs();
  std::string text = logging::testing::read_file(*logging::files::session() / "main.log");
  std::vector<std::string> lines;
  std::istringstream in(text.substr(std::min<size_t>(offset, text.size())));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

uintmax_t main_log_size() {
  logging::flush_logs();
  std::error_code ec;
  uintmax_t size = fs::file_size(*logging::files::session() / "main.log", ec);
  return ec ? 0 : size;
}

struct Desktop {
  TempDir home;
  shell::ThreadPool pool{"test-setup", 1, 2};
  shell::SharedState state;
  shell::PreviewScope previews;
  shell::Services services{pool, state, previews, std::make_shared<shell::Outbox>(), {}, {}, {}, {}};
  uintmax_t log_start = main_log_size();  // what earlier tests left in the shared "main.log"

  Desktop() {
    setenv("HOME", home.path().c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(v);
    setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    setenv("QUORBELIN_LOGIN_ENV", "1", 1);  // no login-shell capture
    services.webview_version = []() -> Result<std::string> { return fail("no web view in this test"); };
  }
  // Runs set-up, which must fail; its sentence, after checking the panic line on standard error.
  std::string failing_setup() {
    ::testing::internal::CaptureStderr();
    auto done = setup(services);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (done) {
      ADD_FAILURE() << "set-up succeeded";
      return {};
    }
    EXPECT_THAT(err, HasSubstr("panic: " + done.error() + ", in thread 'main'\n"));
    EXPECT_EQ(state.get<Server>(), nullptr) << "no later step ran";
    EXPECT_EQ(state.get<TrayAvailable>(), nullptr) << "no later step ran";
    return done.error();
  }
  // The lines of this test's set-up in the launch's "main.log".
  std::vector<std::string> main_log() const { return main_log_since(log_start); }
};

TEST(Setup, StartsTheLaunchLogAndFillsTheSharedState) {
  Desktop desktop;
  ASSERT_TRUE(setup(desktop.services));
  EXPECT_TRUE(fs::exists(desktop.home.path() / ".local/share/quorbelin/quorbelin.db"));
  ASSERT_NE(desktop.state.get<Server>(), nullptr);
  EXPECT_TRUE(desktop.state.get<Server>()->list_threads().empty());
  auto lines = desktop.main_log();
  EXPECT_THAT(lines, Contains(MatchesRegex(R"(.{23} \[warning\] could not read the webview's version: no web view in this test)")));
  EXPECT_THAT(lines, Contains(HasSubstr("[warning] system tray unavailable, closing the window quits: ")));
  ASSERT_NE(desktop.state.get<TrayAvailable>(), nullptr);
  EXPECT_FALSE(desktop.state.get<TrayAvailable>()->value);
  ASSERT_NE(desktop.state.get<LogoChanges>(), nullptr);
  EXPECT_EQ(desktop.state.get<LogoChanges>()->count, 0u);
}

// The window reads the theme before the engine opens, and changes nothing while it reads.
TEST(Setup, ExitingStopsEveryAgentOfTheEngine) {
  Desktop desktop;
  exiting(desktop.services);  // no engine yet: nothing to stop
  ASSERT_TRUE(setup(desktop.services));
  auto server = desktop.state.get<Server>();
  orchestration::testing::FakeAgent agent(orchestration::testing::script::kEcho);
  ASSERT_TRUE(agent.enter(quorbelin::testing::EngineAccess::runner(*server), "thread"));
  ASSERT_TRUE(agent.saw("ready"));
  exiting(desktop.services);
  EXPECT_TRUE(agent.handles.stop_requested->load());
  EXPECT_TRUE(agent.ended());
  EXPECT_TRUE(orchestration::testing::group_gone(agent.pid));
}

TEST(Setup, TheStoredThemeIsReadBeforeTheEngineOpens) {
  Desktop desktop;
  EXPECT_EQ(stored_theme(), "dark") << "no database yet";
  EXPECT_FALSE(fs::exists(desktop.home.path() / ".local/share/quorbelin")) << "reading made nothing";
  ASSERT_TRUE(setup(desktop.services));
  EXPECT_EQ(stored_theme(), "dark") << "the default";
  using quorbelin::settings::Theme;
  const std::pair<Theme, std::string> themes[] = {{Theme::Light, "light"}, {Theme::System, "system"}, {Theme::Dark, "dark"}};
  for (const auto& [theme, text] : themes) {
    ASSERT_TRUE(quorbelin::testing::EngineAccess::store(*desktop.state.get<Server>()).update_settings([&](quorbelin::settings::Settings& s) { s.theme = theme; }));
    EXPECT_EQ(stored_theme(), text);
  }
}

// The page is served with the settings record as the settings read answers it, read afresh for
// every page; before the engine is open there is none and the page reads the settings itself.
TEST(Setup, ThePageIsServedTheSettingsOnceTheEngineIsOpen) {
  Desktop desktop;
  EXPECT_EQ(page_settings(desktop.services), std::nullopt);
  ASSERT_TRUE(setup(desktop.services));
  auto server = desktop.state.get<Server>();
  auto served = page_settings(desktop.services);
  ASSERT_TRUE(served);
  EXPECT_EQ(Json::parse(*served), json::to_value(server->settings()));
  ASSERT_TRUE(quorbelin::testing::EngineAccess::store(*server).update_settings(
      [](quorbelin::settings::Settings& s) { s.theme = quorbelin::settings::Theme::Light; }));
  EXPECT_EQ(Json::parse(*page_settings(desktop.services))["theme"], "light");
}

TEST(Setup, AnUnusableDatabaseEndsStartUpWithThePanicLine) {
  Desktop desktop;
  fs::create_directories(desktop.home.path() / ".local/share/quorbelin");
  logging::testing::write_file(desktop.home.path() / ".local/share/quorbelin/quorbelin.db",
                               std::string(4096, 'x') + " not a database");
  EXPECT_EQ(stored_theme(), "dark");
  std::string error = desktop.failing_setup();
  EXPECT_THAT(error, ::testing::StartsWith("Database error: "));
  EXPECT_THAT(desktop.main_log(), Contains(MatchesRegex(R"(.{23} \[error\] panic: Database error: .*, in thread 'main')")));
}

TEST(Setup, AnOlderDatabaseThatCannotMoveEndsStartUp) {
  Desktop desktop;
  // An older database waits in the shell's configuration folder, but the data folder cannot be
  // made: a file stands where its parent should be.
  fs::path old_dir = desktop.home.path() / ".config" / config::kIdentifier;
  fs::create_directories(old_dir);
  logging::testing::write_file(old_dir / "quorbelin.db", "older database");
  fs::create_directories(desktop.home.path() / ".local");
  logging::testing::write_file(desktop.home.path() / ".local/share", "not a folder");
  EXPECT_THAT(desktop.failing_setup(), ::testing::StartsWith("Database error: "));
  EXPECT_TRUE(fs::exists(old_dir / "quorbelin.db")) << "nothing lost";
}

TEST(PanicHookDeathTest, AnUncaughtExceptionLeavesItsLineInTheLogThenEndsTheProcess) {
  TempDir launch;
  EXPECT_DEATH(
      {
        logging::set_sink(logging::app_log(launch.path()));
        panic::install();
        std::thread worker([] {
          pthread_setname_np(pthread_self(), "worker");
          throw std::runtime_error("boom");
        });
        worker.join();
      },
      "panic: boom, in thread 'worker'");
  EXPECT_THAT(lines_of(launch.path() / "main.log"),
              ::testing::ElementsAre(MatchesRegex(R"(.{23} \[error\] panic: boom, in thread 'worker')")));
}

TEST(ScheduledTasks, TheFirstPassRunsAtOnce) {
  auto first = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  start_scheduled_tasks(
      [first, calls] {
        if (calls->fetch_add(1) == 0) first->set_value();
        return std::vector<std::string>{};
      },
      std::chrono::hours(1));
  EXPECT_EQ(first->get_future().wait_for(system::testing::kStuck), std::future_status::ready);
  EXPECT_EQ(calls->load(), 1) << "then it sleeps for the period";
}

// The names of this process's threads, as the system shows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = logging::testing::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

TEST(ScheduledTasks, SetUpStartsTheLoopAndATaskDueAtStartHasItsChatAfterTheFirstPass) {
  Desktop desktop;
  TempDir programs;
  fs::path claude = programs.path() / "claude";
  logging::testing::write_file(claude, "#!/bin/sh\nexec cat >/dev/null\n");
  fs::permissions(claude, fs::perms::owner_all);
  // What an earlier launch left: a task whose time came while the application was closed.
  {
    auto store = persistence::Store::open(desktop.home.path() / ".local/share/quorbelin");
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->update_settings([&](settings::Settings& s) {
      s.tokens.generate_titles = false;
      s.agent_paths[provider::types::AgentKind::Claude] = claude.string();
    }));
    auto saved = (*store)->save_scheduled_task({.name = "Morning digest", .prompt = "Sum up the night",
                                                .schedule = scheduled::Daily{"06:00"}, .created_at = 1});
    ASSERT_TRUE(saved) << saved.error();
    SQLite::Database db((desktop.home.path() / ".local/share/quorbelin" / persistence::kDatabaseFile).string(),
                        SQLite::OPEN_READWRITE);
    db.exec(fmt::format("UPDATE scheduled_tasks SET next_run_at = {}", clock::wall_ms() - 3'600'000));
  }

  ASSERT_TRUE(setup(desktop.services));
  EXPECT_THAT(thread_names(), Contains("scheduled-tasks"));
  auto server = desktop.state.get<Server>();
  EXPECT_TRUE(system::testing::eventually([&] {
    auto threads = server->list_threads();
    return threads.size() == 1 && threads[0].title == "Morning digest";
  })) << "the task's chat, titled with its name";
  EXPECT_TRUE(system::testing::eventually([&] {
    auto lines = desktop.main_log();
    return std::ranges::any_of(lines, [](const std::string& l) {
      return l.ends_with("[info] scheduled task started: Morning digest");
    });
  })) << "main.log: " << ::testing::PrintToString(desktop.main_log());
  exiting(desktop.services);
}

TEST(ScheduledTasks, TheLoopDoesNotKeepTheEngineAlive) {
  clock::testing::Manual time;  // the loop sleeps on the test clock between passes
  auto engine = std::make_unique<quorbelin::testing::TestEngine>();
  std::weak_ptr<Server> held = engine->server;
  start_scheduled_tasks(held, std::chrono::seconds(30));
  engine.reset();
  EXPECT_TRUE(system::testing::eventually([&] { return held.expired(); })) << "the loop kept the engine alive";
  time.advance(std::chrono::seconds(30));  // a pass with the engine gone starts nothing
}

}  // namespace
}  // namespace quorbelin::desktop
