// The log commands: the log viewer's list of this launch's logs and its reads of one of them, the
// interface's own lines in the window log, the diagnostic export of every launch's logs, the log
// folder in the file manager, and a chat's report written and shown there.
#include <optional>
#include <string>

#include "commands/args.h"
#include "commands/registry.h"
#include "logging/core/scrub.h"
#include "logging/debug_log.h"
#include "logging/export.h"
#include "logging/read.h"
#include "logging/system.h"
#include "server.h"
#include "settings/settings.h"
#include "system/dirs.h"
#include "system/launch.h"

namespace quorbelin::desktop::commands {

namespace {

// The next chunk of a log for the viewer. `file` is the identity the viewer's previous chunk of the
// channel carried, so that a log rotated since is read as new even when it has already grown past
// the viewer's offset.
Result<logging::files::LogChunk> read_log(std::string channel, uint64_t offset, std::optional<std::string> file) {
  return logging::files::read(channel, offset, file.value_or(""));
}

// What the export puts in front of the logs: the system facts and the current settings record in
// its stored form. The terminal's variables often carry tokens and passwords that no rule of the
// scrubber recognises by their names, so the export keeps which variables are set but masks their
// values.
Json diagnostics(const settings::Settings& current) {
  Json document = logging::system::report();
  Json stored = json::to_value(current);
  if (auto terminal = stored.find("terminal"); terminal != stored.end() && terminal->is_object())
    if (auto env = terminal->find("env"); env != terminal->end()) logging::scrub::scrub(*env, true);
  document["settings"] = std::move(stored);
  return document;
}

}  // namespace

void register_logs(shell::Services& services, shell::CommandTable& table) {
  add_function_command(services, table, "read_log", Mode::Async, function_call(&read_log, "channel", "offset", "file"));
  add_function_command(services, table, "log_channels", Mode::Sync, function_call(&logging::files::channels));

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

  // The archive goes only where the person chose to save it.
  table.add("export_logs", Mode::Async, [&services](const CommandCall& call) -> Answer {
    Args args(call, services);
    auto server = TRY(args.server());
    auto path = TRY(args.get<std::string>("path"));
    TRY(chosen_in_save_dialog(services, call, path));
    return reply(logging::files::export_logs(path, diagnostics(server->settings())));
  });

  // The folder that holds every launch's logs. The engine's folders are known once it is open.
  add_engine_command(services, table, "open_logs_folder", Mode::Async, [&services](Server&, const Args&) -> Answer {
    return reply(open_folder(services, system::dirs::dirs().logs));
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
