// The computer-use commands: a screenshot of the main monitor and one pointer or keyboard action.
// Both are refused while computer use is off in the settings, which are read anew on every call;
// the work itself runs on the command pool, since a screenshot may wait a minute for the desktop's
// portal and an action talks to the display.
#include "commands/args.h"
#include "commands/registry.h"
#include "computer/action.h"
#include "computer/screenshot.h"
#include "server.h"

namespace quorbelin::desktop::commands {

namespace {

constexpr std::string_view kOff = "Computer use is off in Settings → Permissions";

Status computer_use_on(Server& server) {
  if (!server.settings().computer_use) return fail(std::string(kOff));
  return {};
}

}  // namespace

void register_computer(shell::Services& services, shell::CommandTable& table) {
  // The action is read before the setting is looked at, so a malformed one says so either way.
  add_engine_command(services, table, "computer_action", Mode::Async, [](Server& server, const Args& args) -> Answer {
    auto action = TRY(args.get<computer::Action>("action"));
    TRY(computer_use_on(server));
    return reply(computer::perform(action));
  });
  add_engine_command(services, table, "computer_screenshot", Mode::Async, [](Server& server, const Args&) -> Answer {
    TRY(computer_use_on(server));
    return reply(computer::screenshot());
  });
}

}  // namespace quorbelin::desktop::commands
