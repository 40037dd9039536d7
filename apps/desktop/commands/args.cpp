#include "commands/args.h"

namespace quorbelin::desktop::commands {

Result<std::shared_ptr<Server>> Args::server() const {
  if (auto server = services_.state.get<Server>()) return server;
  return fail(shell::state_not_managed("server", call_.command()));
}

}  // namespace quorbelin::desktop::commands
