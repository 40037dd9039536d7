#include "commands/args.h"

#include "logging/core/log.h"

namespace quorbelin::desktop::commands {

Result<std::shared_ptr<Server>> Args::server() const {
  if (auto server = services_.state.get<Server>()) return server;
  return fail(shell::state_not_managed("server", call_.command()));
}

Answer not_available(std::string_view command) {
  log_warning(kLogTarget, "command {} was called, but it is not available yet", command);
  return std::unexpected(std::string(kNotAvailable));
}

}  // namespace quorbelin::desktop::commands
