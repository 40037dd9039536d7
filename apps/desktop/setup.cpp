#include "setup.h"

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "config.h"
#include "base/clock.h"
#include "base/locked.h"
#include "base/record.h"
#include "logging/app_log.h"
#include "logging/files.h"
#include "logging/core/log.h"
#include "logging/system.h"
#include "logo.h"
#include "notifier.h"
#include "panic.h"
#include "orchestration/output/events/events.h"
#include "persistence/database.h"
#include "persistence/legacy.h"
#include "server.h"
#include "terminal/terminals.h"
#include "system/dirs.h"
#include "updates/schedule.h"
#include "updates/state.h"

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

// The engine as the notifier sees it: put in once set-up has opened it and held weakly, so a turn
// that ends while the window is torn down (its shared state freed) finds no engine, never a dangling one.
using EngineCell = Locked<std::weak_ptr<Server>>;

std::shared_ptr<Server> engine_of(EngineCell& cell) { return cell.lock()->lock(); }

// The notifier's view of the engine and of the window.
NotifierReach notifier_reach(shell::Services& services, std::shared_ptr<EngineCell> cell) {
  return NotifierReach{
      .engine_ready = [cell] { return engine_of(*cell) != nullptr; },
      .switches =
          [cell] {
            auto server = engine_of(*cell);
            return server ? server->settings().notifications : settings::NotificationSettings{};
          },
      .thread = [cell](std::string_view id) -> std::optional<threads::types::Thread> {
        auto server = engine_of(*cell);
        if (!server) return std::nullopt;
        auto thread = server->thread(id);
        return thread ? std::optional(std::move(*thread)) : std::nullopt;
      },
      .window_in_front = [presence = services.presence] { return presence->in_front(); },
      .icon =
          [cell] {
            auto server = engine_of(*cell);
            return server ? logo::notification_icon(server->settings().logo) : std::nullopt;
          },
      .show =
          [notify = services.notify](const DesktopNotification& n) {
            if (notify) notify(n.title, n.body, n.icon);
          },
  };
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

  // 9: the agent event sink: the notifier first, then every event goes to the pages as "agent-event".
  std::shared_ptr<shell::Outbox> outbox = services.outbox;
  auto engine_cell = std::make_shared<EngineCell>();
  Emitter sink = event_sink(outbox, std::make_shared<Notifier>(notifier_reach(services, engine_cell)));

  // 10-11: the engine, with its folders of chats, pasted files, backgrounds and installers in the
  // shell's own data folder. From here on it runs threads of its own.
  fs::path app_data = homes.data / config::kIdentifier;
  std::shared_ptr<Server> server = TRY(Server::open(std::move(dirs), app_data, std::move(sink)));

  // 12
  start_scheduled_tasks(std::weak_ptr<Server>(server));

  // 13: the logo choice is applied at step 16.
  // 14
  services.state.manage(server);
  *engine_cell->lock() = server;

  // 15: the tray icon; without one, closing the window quits.
  Status tray = services.create_tray ? services.create_tray() : fail("this window has no tray");
  services.state.manage(std::make_shared<TrayAvailable>(TrayAvailable{tray.has_value()}));
  if (!tray) log_warning(kTarget, "system tray unavailable, closing the window quits: {}", tray.error());

  // 16: the change counter, then the chosen logo on the window (which starts with the default
  // one), the tray and the launcher.
  services.state.manage(std::make_shared<LogoChanges>());
  logo::apply(services, server->settings().logo, /*window_shows_default=*/true);

  // 17: the update record, what it reaches of the application, and the background look for updates.
  auto updates = std::make_shared<updates::Updates>();
  std::weak_ptr<Server> engine = server;
  auto update_app = std::make_shared<updates::App>(updates::App{
      .origin = updates::process_origin(),
      .emit = [outbox](const updates::UpdateStatus& status) { outbox->event("update-status", json::to_value(status)); },
      .running_turns = [engine] {
        auto s = engine.lock();
        return s ? s->running_turns() : size_t{0};
      },
      .request_restart = services.request_restart,
  });
  services.state.manage(updates);
  services.state.manage(update_app);
  updates::schedule::start(updates, update_app, [engine] {
    auto s = engine.lock();
    return s ? s->settings().updates.check_every_minutes : uint32_t{10};
  });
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
  auto server = services.state.get<Server>();
  if (!server) return;
  server->stop_agents();
  server->terminal_registry().kill_all();
}

bool close_requested(shell::Services& services) {
  auto tray = services.state.get<TrayAvailable>();
  return tray && tray->value;
}

void page_load(shell::Services& services, const shell::Page& page) {
  if (auto server = services.state.get<Server>()) server->terminal_registry().release_page(page.webview_label);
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
