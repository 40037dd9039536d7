// The engine: one `Server` per process, opened once by the desktop set-up and shared by every
// native command. It owns all state and offers every operation; its methods block, and work that
// must go on in the background runs on threads of its own.
//
// The methods live in the file of the feature they serve:
//   server.cpp              open, emit, the relay's handlers
//   projects/operations.cpp projects, sidebar folders, collapsed sections, the watched project
//   threads/operations.cpp  thread operations
//   threads/titles.cpp      the title work behind name_thread
//   threads/attachments.cpp attachments and pasted files
//   settings/engine.cpp     settings and chat backgrounds
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "persistence/store.h"
#include "system/dirs.h"

namespace quorbelin::orchestration {
class Runner;
}
namespace quorbelin::agents {
class Library;
}
namespace quorbelin::terminal {
class Terminals;
}
namespace quorbelin::usage {
class UsageCache;
}
namespace quorbelin::watch {
class ProjectWatcher;
}
namespace quorbelin::skills {
class Watcher;
}
namespace quorbelin::secrets {
class Waiters;
}
namespace quorbelin::orchestration::output {
struct AgentEventEnvelope;
}

namespace quorbelin {

using AgentEventEnvelope = orchestration::output::AgentEventEnvelope;
// The interface's event sink; called on any engine thread, concurrently.
using Emitter = std::function<void(const AgentEventEnvelope&)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Brings the engine up in its fixed order (folders, MCP and relay, skills, plug-ins, agent
  // library, warm-up threads, secret sweep, log folder, store, logs, system record, recovery) and
  // installs the relay's handlers, which hold the engine only weakly. Fails with the store's or the
  // recovery's sentence; nothing else stops start-up.
  static Result<std::shared_ptr<Server>> open(system::dirs::Dirs dirs, const std::filesystem::path& base, Emitter emitter);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Writes the event to its thread's chat log, then hands it to the emitter. Stores nothing.
  void emit(AgentEventEnvelope event);

  // ---- projects and folders (projects/operations.cpp) -------------------------------------------

  // ---- thread operations, titles and attachments (threads/) -------------------------------------

  // ---- settings and chat backgrounds (settings/engine.cpp) ---------------------------------------

  // ---- state ---------------------------------------------------------------------------------------
  std::filesystem::path chats_dir;
  std::filesystem::path pasted_dir;
  std::filesystem::path backgrounds_dir;
  std::filesystem::path installers_dir;
  Emitter emitter;
  std::shared_ptr<agents::Library> library;
  std::unique_ptr<terminal::Terminals> terminals;
  std::unique_ptr<persistence::Store> store;
  std::unique_ptr<usage::UsageCache> usage_cache;
  std::unique_ptr<orchestration::Runner> runner;
  struct WatchedProject {
    std::mutex mutex;
    std::optional<std::pair<std::string, std::shared_ptr<watch::ProjectWatcher>>> current;
  } watched_project;
  struct SkillsWatcher {
    std::mutex mutex;
    std::shared_ptr<skills::Watcher> current;
  } skills_watcher;
  std::unique_ptr<secrets::Waiters> secret_waiters;

 private:
  Server() = default;
};

}  // namespace quorbelin
