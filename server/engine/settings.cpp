// The engine's settings and chat-background operations: the rules live in settings/save.h and
// backgrounds/operations.h; this file hands them the engine's store, logs and turn runner.
#include "backgrounds/operations.h"
#include "logging/core/log.h"
#include "logging/setup.h"
#include "orchestration/engine_context.h"
#include "orchestration/runner.h"
#include "server.h"
#include "settings/save.h"

namespace quorbelin {
namespace {

// Carries the side effects of a settings save into the running engine: log levels go to the
// logging setup, the other calls to the turn runner. It holds only a reference, so the engine
// context must outlive it; save_settings keeps it on the stack for a single call.
class EngineEffects final : public settings::SaveEffects {
 public:
  explicit EngineEffects(orchestration::EngineContext& engine) : engine_(engine) {}
  void apply_log_levels(const settings::LoggingSettings& s) override {
    // The levels are copied field by field, so a level added to LoggingSettings takes effect only
    // once it is named here too.
    logging::set_levels({.app = s.app, .window = s.window, .agents = s.agents, .imports = s.imports, .threads = s.threads});
  }
  void log_info(std::string_view target, std::string_view line) override {
    logging::log(logging::LogLevel::Info, target, line);
  }
  void apply_rules() override { engine_.runner.apply_rules(engine_); }
  void retire_all_idle() override { engine_.runner.retire_all_idle(); }

 private:
  orchestration::EngineContext& engine_;
};

// Lets the background rules change a thread's background without knowing the store's Thread type.
class EngineBackgrounds final : public backgrounds::ThreadBackgroundStore {
 public:
  explicit EngineBackgrounds(persistence::Store& store) : store_(store) {}
  Status update_background(std::string_view thread_id,
                           const std::function<void(std::optional<backgrounds::ChatBackground>&)>& change) override {
    // The change receives the thread's own field by reference inside the store's update, so
    // whatever it assigns or resets there is what gets stored.
    return store_.update_thread(thread_id, [&](persistence::Thread& t) { change(t.chat_background); });
  }

 private:
  persistence::Store& store_;
};

}  // namespace

Status Server::save_settings(settings::Settings next) {
  EngineEffects effects(*context);
  return settings::save_settings(*store, effects, std::move(next));
}

Status Server::set_thread_background(std::string_view thread_id, std::optional<backgrounds::ChatBackground> background) {
  EngineBackgrounds backgrounds(*store);
  return backgrounds::set_thread_background(backgrounds, thread_id, std::move(background));
}

Result<std::string> Server::import_background_image(std::string_view source) {
  return backgrounds::import_background_image(backgrounds_dir, source);
}

}  // namespace quorbelin
