#include "server.h"

#include <exception>
#include <system_error>
#include <thread>

#include "agents/library.h"
#include "logging/files.h"
#include "logging/core/log.h"
#include "logging/setup.h"
#include "logging/system.h"
#include "orchestration/engine_context.h"
#include "orchestration/output/events/events.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/recovery.h"
#include "orchestration/runner.h"
#include "plugins/folder.h"
#include "provider/api/config.h"
#include "provider/mcp/config.h"
#include "provider/mcp/relay.h"
#include "provider/probe.h"
#include "secrets/store.h"
#include "secrets/waiters.h"
#include "skills/skills.h"
#include "system/environment.h"
#include "system/http.h"
#include "system/reaper.h"
#include "system/scope.h"
#include "terminal/range.h"
#include "terminal/terminals.h"
#include "usage/fetch/cache.h"
#include "watch/watcher.h"

namespace quorbelin {
namespace {

constexpr std::string_view kServerTarget = "quorbelin_server";

// A warm-up thread that nothing waits for. The engine cannot run without threads, so a system that
// refuses one ends start-up for good.
template <class F>
void detached(F&& work) {
  try {
    std::thread(std::forward<F>(work)).detach();
  } catch (const std::system_error& e) {
    log_error(kServerTarget, "could not start a thread: {}", e.what());
    std::terminate();
  }
}

logging::LogLevels levels_of(const settings::LoggingSettings& s) {
  return {.app = s.app, .window = s.window, .agents = s.agents, .imports = s.imports, .threads = s.threads};
}

}  // namespace

void Server::install_relay_handlers(const std::shared_ptr<Server>& server) {
  namespace relay = provider::mcp::relay;
  // Weak references only: a request that arrives while the engine goes away must not keep it alive,
  // and one that arrives afterwards is told so.
  std::weak_ptr<Server> for_hooks = server;
  relay::set_hook_handler([engine = std::move(for_hooks)](const Json& request) -> Json {
    auto server = engine.lock();
    if (!server) return Json{{"deny", "Quorbelin is closing"}};
    return server->runner->hook_request(*server->context, request);
  });
  std::weak_ptr<Server> for_tools = server;
  relay::set_tool_handler([engine = std::move(for_tools)](std::string_view thread_id, std::string_view tool,
                                                           const Json& arguments,
                                                           const std::function<bool()>& stopped) -> Result<std::string> {
    auto server = engine.lock();
    if (!server) return fail("Quorbelin is closing");
    if (tool != "request_secret") return fail(fmt::format("Quorbelin has no tool {}", tool));
    return server->runner->request_secret(*server->context, thread_id, arguments, stopped);
  });
}

Result<std::shared_ptr<Server>> Server::open(system::dirs::Dirs dirs, const std::filesystem::path& base,
                                             Emitter emitter) {
  const std::filesystem::path config = dirs.config;
  const std::filesystem::path data = dirs.data;
  const std::filesystem::path logs = dirs.logs;
  system::dirs::init(std::move(dirs));
  system::http::init();
  provider::api::config::DIR.set(config);
  provider::mcp::config::init(config);
  skills::init(config);
  plugins::folder::CONFIG_DIR.set(config);
  auto library = agents::Library::open(config);

  const std::filesystem::path& launch = logging::files::session_dir(logs);

  auto store = TRY(persistence::Store::open(data));

  // Started once the store is open: the threads and programs they start, beside the store's first
  // reads of a cold database, slowed the open that the window waits for; nothing needs them sooner.
  detached([] { system::scope::prepare(); });
  detached([] { system::reaper::end_orphans(); });
  detached([] { system::environment::login_env(); });
  detached([] { terminal::range::sweep(); });
  secrets::keep_swept();

  logging::start_logs(launch);
  logging::set_levels(levels_of(store->settings().logging));
  logging::system::record(launch);

  TRY(orchestration::turn::recovery::recover(*store));

  std::shared_ptr<Server> server(new Server());
  server->chats_dir = base / "chats";
  server->pasted_dir = base / "pasted";
  server->backgrounds_dir = base / "backgrounds";
  server->installers_dir = base / "installers";
  server->emitter = std::move(emitter);
  server->library = std::move(library);
  server->terminals = std::make_unique<terminal::Terminals>();
  server->store = std::move(store);
  server->usage_cache = std::make_unique<usage::UsageCache>();
  server->runner = std::make_unique<orchestration::Runner>();
  server->secret_waiters = std::make_unique<secrets::Waiters>();
  server->model_lister = provider::probe::list_models;
  server->make_context();

  install_relay_handlers(server);
  return server;
}

// Out of line, where every member's type is complete. May run on any thread, a watcher's or the
// relay's included: the project watcher's thread is detached and ends by itself once dropped.
Server::~Server() = default;

void Server::emit(AgentEventEnvelope event) { orchestration::output::stream::emit(emitter, event); }

settings::Settings Server::settings() { return store->settings(); }

std::vector<scheduled::ScheduledTask> Server::list_scheduled_tasks() { return store->scheduled_tasks(); }

Result<scheduled::ScheduledTask> Server::save_scheduled_task(scheduled::ScheduledTask task) {
  return store->save_scheduled_task(std::move(task));
}

Status Server::remove_scheduled_task(std::string_view id) { return store->remove_scheduled_task(id); }

}  // namespace quorbelin
