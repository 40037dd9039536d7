// The application commands: the self-update's check, status and restart. All three answer at once
// on the event-loop thread; a check runs on a thread of its own and reports through
// "update-status" events.
#include <system_error>
#include <thread>

#include "base/record.h"
#include "commands/args.h"
#include "commands/registry.h"
#include "logging/core/log.h"
#include "updates/state.h"

namespace quorbelin::desktop::commands {

namespace {

struct UpdatesHandle {
  std::shared_ptr<updates::Updates> record;
  std::shared_ptr<const updates::App> app;
};

Result<UpdatesHandle> updates_of(const shell::Services& services, const CommandCall& call) {
  UpdatesHandle handle{services.state.get<updates::Updates>(), services.state.get<updates::App>()};
  if (!handle.record || !handle.app) return fail(shell::state_not_managed("updates", call.command()));
  return handle;
}

}  // namespace

void register_app(shell::Services& services, shell::CommandTable& table) {
  table.add(
      "check_for_updates", Mode::Sync,
      [&services](const CommandCall& call) -> Answer {
        auto handle = TRY(updates_of(services, call));
        try {
          std::thread([handle] {
            try {
              handle.record->check(*handle.app, true);
            } catch (const std::exception& e) {
              log_warning(kLogTarget, "update check stopped: {}", e.what());
            }
          }).detach();
        } catch (const std::system_error& e) {
          return fail(fmt::format("Could not start the update check: {}", e.what()));
        }
        return Json(nullptr);
      },
      [](json::TypeScript&) { return shell::Signature{"Record<string, never>", "void"}; });

  table.add(
      "update_status", Mode::Sync,
      [&services](const CommandCall& call) -> Answer {
        auto handle = TRY(updates_of(services, call));
        return json::to_value(handle.record->status(*handle.app));
      },
      [](json::TypeScript& ts) { return shell::Signature{"Record<string, never>", json::describe<updates::UpdateStatus>(ts)}; });

  table.add(
      "restart_to_update", Mode::Sync,
      [&services](const CommandCall& call) -> Answer {
        Args args(call, services);
        auto handle = TRY(updates_of(services, call));
        auto force = TRY(args.get<bool>("force"));
        return json::to_value(handle.record->restart(*handle.app, force));
      },
      [](json::TypeScript& ts) { return shell::Signature{"{ force: boolean }", json::describe<updates::RestartResult>(ts)}; });
}

}  // namespace quorbelin::desktop::commands
