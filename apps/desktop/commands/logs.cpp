// The log commands: the interface writes its own lines into the window log, and has a chat's report
// written and shown in the file manager.
#include "commands/args.h"
#include "commands/registry.h"
#include "logging/debug_log.h"
#include "server.h"
#include "system/launch.h"

namespace quorbelin::desktop::commands {

void register_logs(shell::Services& services, shell::CommandTable& table) {
  // One record for the window log, and for the chat's log when a chat is named; each log keeps it
  // only when its own level admits it. Never waits on the disk and never fails.
  table.add("log_renderer", Mode::Sync, [&services](const CommandCall& call) -> Answer {
    Args args(call, services);
    auto level = TRY(args.get<logging::LogLevel>("level"));
    auto message = TRY(args.get<std::string>("message"));
    auto thread = TRY(args.get<std::optional<std::string>>("threadId"));
    logging::Source source;
    source.thread = std::move(thread);
    logging::debug_log::WINDOW_LOG.write(level, "", source, logging::Body{logging::Body::Kind::Text, std::move(message)});
    return Json(nullptr);
  });

  // The report is written first; only a written report is shown, selected in the file manager.
  add_engine_command(services, table, "open_thread_logs", Mode::Async,
                     [&services](Server& server, const Args& args) -> Answer {
                       auto thread_id = TRY(args.get<std::string>("threadId"));
                       auto path = TRY(server.thread_report(thread_id));
                       return reply(system::launch::reveal(path, activation_token(services)));
                     });
}

}  // namespace quorbelin::desktop::commands
