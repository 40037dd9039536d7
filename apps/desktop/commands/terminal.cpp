// The terminal commands: pages open, show, type into, resize and close the engine's terminals.
// Every view of a terminal is bound to the web view that asked for it (its label), so that a page
// that reloads loses its views at once while the shells go on.
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"
#include "terminal/records.h"
#include "terminal/terminals.h"

namespace quorbelin::desktop::commands {
namespace {

using terminal::TerminalFrame;

// Carries one view's frames to its page's channel, each as one compact JSON message; false when
// the page no longer takes them, and the engine then drops the view.
terminal::Sink frame_sink(shell::Channel channel) {
  return [channel = std::move(channel)](const TerminalFrame& frame) {
    try {
      return channel.send(json::to_value(frame));
    } catch (...) {
      return false;
    }
  };
}

}  // namespace

void register_terminal(shell::Services& services, shell::CommandTable& table) {
  auto add = [&](std::string name, Mode mode, auto body) {
    table.add(std::move(name), mode, [&services, body](const CommandCall& call) -> Answer {
      Args args(call, services);
      auto server = TRY(args.server());
      return body(server->terminal_registry(), *server, args, call.page().webview_label);
    });
  };
  using terminal::Terminals;

  add("terminal_spawn", Mode::Async, [](Terminals& terms, Server& server, const Args& args, const std::string& page) -> Answer {
    auto cwd = TRY(args.get<std::optional<std::string>>("cwd"));
    auto shell = TRY(args.get<std::optional<std::string>>("shell"));
    auto cols = TRY(args.get<uint16_t>("cols"));
    auto rows = TRY(args.get<uint16_t>("rows"));
    auto channel = TRY(args.channel("onFrame"));
    std::optional<std::filesystem::path> folder;
    if (cwd) folder = *cwd;
    auto start = TRY(terminal::launch::launch(server.settings(), folder, shell));
    return reply(terms.spawn(std::move(start), cols, rows, page, frame_sink(std::move(channel))));
  });
  add("terminal_attach", Mode::Sync, [](Terminals& terms, Server&, const Args& args, const std::string& page) -> Answer {
    auto id = TRY(args.get<uint32_t>("id"));
    auto channel = TRY(args.channel("onFrame"));
    return reply(terms.attach(id, page, frame_sink(std::move(channel))));
  });
  // Never waits for the shell: the bytes go to the terminal's own writer.
  add("terminal_write", Mode::Sync, [](Terminals& terms, Server&, const Args& args, const std::string&) -> Answer {
    auto id = TRY(args.get<uint32_t>("id"));
    auto attachment = TRY(args.get<uint32_t>("attachment"));
    auto data = TRY(args.get<std::string>("data"));
    return reply(terms.write(id, attachment, std::move(data)));
  });
  add("terminal_resize", Mode::Sync, [](Terminals& terms, Server&, const Args& args, const std::string&) -> Answer {
    auto id = TRY(args.get<uint32_t>("id"));
    auto attachment = TRY(args.get<uint32_t>("attachment"));
    auto cols = TRY(args.get<uint16_t>("cols"));
    auto rows = TRY(args.get<uint16_t>("rows"));
    return reply(terms.resize(id, attachment, cols, rows));
  });
  add("terminal_detach", Mode::Sync, [](Terminals& terms, Server&, const Args& args, const std::string&) -> Answer {
    auto id = TRY(args.get<uint32_t>("id"));
    auto attachment = TRY(args.get<uint32_t>("attachment"));
    terms.detach(id, attachment);
    return Json(nullptr);
  });
  // Closing waits for the shell's processes to end.
  add("terminal_close", Mode::Async, [](Terminals& terms, Server&, const Args& args, const std::string&) -> Answer {
    auto id = TRY(args.get<uint32_t>("id"));
    return reply(terms.close(id));
  });
  add("terminal_list", Mode::Sync, [](Terminals& terms, Server&, const Args&, const std::string&) -> Answer {
    return reply(terms.list());
  });
  // Searches the file system for installed shells; needs no engine.
  table.add("terminal_shells", Mode::Async, [](const CommandCall&) -> Answer { return reply(terminal::launch::shells()); });
}

}  // namespace quorbelin::desktop::commands
