#include "setup.h"

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "config.h"
#include "base/clock.h"
#include "base/record.h"
#include "logging/app_log.h"
#include "logging/files.h"
#include "logging/core/log.h"
#include "logging/system.h"
#include "panic.h"
#include "orchestration/output/events/events.h"
#include "persistence/database.h"
#include "persistence/legacy.h"
#include "server.h"
#include "system/dirs.h"

namespace quorbelin::desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorbelin_lib";

Result<fs::path> home_folder(const char* variable, std::string_view fallback, std::string_view what) {
  const char* set = std::getenv(variable);
  if (set != nullptr && fs::path(set).is_absolute()) return fs::path(set);
  const char* home = std::getenv("HOME");
  if (home != nullptr && fs::path(home).is_absolute()) return fs::path(home) / fallback;
  return fail(fmt::format("Could not find the {} folder: neither {} nor HOME is set", what, variable));
}

Status run_setup(shell::Services& services) {
  // 1-3: the folders, and the move of an older layout; its problems wait for the log.
  auto homes = TRY(user_homes());
  auto dirs = system::dirs::Dirs::make(homes.config, homes.data, homes.cache);
  std::vector<std::string> moved = dirs.adopt_old_layout();

  // 4: the application log of this launch, the process's only log target.
  logging::set_sink(logging::app_log(logging::files::session_dir(dirs.logs)));

  // 5: from here on a panic leaves its line in the log.
  panic::install();

  // 6: the web view's version, for the system record of the diagnostic reports.
  if (services.webview_version) {
    auto version = services.webview_version();
    if (version)
      logging::system::set_webview(std::move(*version));
    else
      log_warning(kTarget, "could not read the webview's version: {}", version.error());
  }

  // 7
  for (const std::string& problem : moved) log_warning(kTarget, "could not move to Quorbelin's new folders: {}", problem);

  // 8: the database of an older version, kept in the shell's own configuration folder.
  fs::path app_config = homes.config / config::kIdentifier;
  TRY(persistence::legacy::adopt_old_dir(app_config, dirs.data));

  // 9: the agent event sink. Desktop notifications come with the notifier's own work; every event
  // goes to the pages as "agent-event".
  std::shared_ptr<shell::Outbox> outbox = services.outbox;
  Emitter sink = [outbox](const AgentEventEnvelope& event) {
    outbox->event_text("agent-event", orchestration::output::events::to_text(event));
  };

  // 10-11: the engine, with its folders of chats, pasted files, backgrounds and installers in the
  // shell's own data folder. From here on it runs threads of its own.
  fs::path app_data = homes.data / config::kIdentifier;
  std::shared_ptr<Server> server = TRY(Server::open(std::move(dirs), app_data, std::move(sink)));

  // 12
  start_scheduled_tasks(std::weak_ptr<Server>(server));

  // 13: the logo choice is applied with the logo's own work (step 16).
  // 14
  services.state.manage(server);

  // 15: the tray icon comes with the tray's own work; until then there is none.
  services.state.manage(std::make_shared<TrayAvailable>(TrayAvailable{false}));
  log_warning(kTarget, "system tray unavailable, closing the window quits: {}", "the tray is not part of this build yet");

  // 16: the change counter; applying the chosen logo comes with the logo's own work.
  services.state.manage(std::make_shared<LogoChanges>());

  // 17: the update state and schedule come with the self-update's own work.
  return {};
}

}  // namespace

Result<UserHomes> user_homes() {
  UserHomes homes;
  homes.config = TRY(home_folder("XDG_CONFIG_HOME", ".config", "configuration"));
  homes.data = TRY(home_folder("XDG_DATA_HOME", ".local/share", "data"));
  homes.cache = TRY(home_folder("XDG_CACHE_HOME", ".cache", "cache"));
  return homes;
}

Status setup(shell::Services& services) {
  Status done = run_setup(services);
  if (!done) panic::report(panic::describe(done.error()));
  return done;
}

void exiting(shell::Services& services) {
  if (auto server = services.state.get<Server>()) server->stop_agents();
}

std::string stored_theme() {
  auto homes = user_homes();
  if (!homes) return "dark";
  fs::path database = system::dirs::Dirs::make(homes->config, homes->data, homes->cache).data / persistence::kDatabaseFile;
  std::error_code ec;
  if (!fs::is_regular_file(database, ec)) return "dark";
  try {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY, 100);
    SQLite::Statement select(db, "SELECT json FROM settings WHERE id = 1");
    if (!select.executeStep()) return "dark";
    Json settings = Json::parse(select.getColumn(0).getString(), nullptr, false);
    if (settings.is_object() && settings.value("theme", Json()).is_string()) {
      std::string theme = settings["theme"];
      if (theme == "light" || theme == "system") return theme;
    }
  } catch (const std::exception&) {
    // An older or damaged database: the engine reports it when it opens; the window stays dark.
  }
  return "dark";
}

std::optional<std::string> page_settings(shell::Services& services) {
  std::shared_ptr<Server> server = services.state.get<Server>();
  if (!server) return std::nullopt;
  return json::to_text(server->settings());
}

void start_scheduled_tasks(std::function<std::vector<std::string>()> run_due, std::chrono::milliseconds period) {
  try {
    std::thread loop([run_due = std::move(run_due), period] {
      while (true) {
        for (const std::string& name : run_due()) log_info(kTarget, "scheduled task started: {}", name);
        clock::sleep_for(period);
      }
    });
    pthread_setname_np(loop.native_handle(), "scheduled-tasks");
    loop.detach();
  } catch (const std::system_error& e) {
    log_warning(kTarget, "scheduled tasks will not run: {}", e.what());
  }
}

void start_scheduled_tasks(std::weak_ptr<Server> engine, std::chrono::milliseconds period) {
  // The loop lives as long as the process; it must not keep the engine alive past its owner.
  start_scheduled_tasks(
      [engine = std::move(engine)] {
        std::shared_ptr<Server> server = engine.lock();
        return server ? server->run_due_scheduled_tasks() : std::vector<std::string>{};
      },
      period);
}

}  // namespace quorbelin::desktop
