// The engine's chat report: what the chat's own state, its replies, this launch's problems and the
// settings say, written at the head of the chat's log for the person to hand on.
#include "base/record.h"
#include "logging/core/log.h"
#include "logging/report/report.h"
#include "persistence/store.h"
#include "server.h"

namespace quorbelin {

Result<std::filesystem::path> Server::thread_report(std::string_view thread_id) {
  auto path = TRY(logging::report::thread_report(
      thread_id, {
                     .thread = [this](std::string_view id) { return store->thread(id); },
                     .project_root = [this](std::string_view id) { return project_root(id); },
                     .settings = [this]() -> Result<Json> { return json::to_value(store->settings()); },
                 }));
  log_info("quorbelin_server", "wrote a chat's report: {}", path.string());
  return path;
}

}  // namespace quorbelin
