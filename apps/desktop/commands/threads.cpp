// The thread and thread-setting commands. Each calls its engine operation and answers its value
// or its sentence unchanged: on the event-loop thread, except fork_thread (on the pool) and the
// pinned, favourite and background marks (in their task).
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"
#include "threads/ops.h"

namespace quorbelin::desktop::commands {

void register_threads(shell::Services& services, shell::CommandTable& table) {
  using Text = std::string;
  using OptText = std::optional<std::string>;
  // A command of one engine call: `body` gets the engine and reads the arguments after it.
  auto add = [&](std::string name, Mode mode, auto body) {
    table.add(std::move(name), mode, [&services, body](const CommandCall& call) -> Answer {
      Args args(call, services);
      auto server = TRY(args.server());
      return body(*server, args);
    });
  };
  auto add_sync = [&](std::string name, auto body) { add(std::move(name), Mode::Sync, body); };

  add_sync("create_thread", [](Server& s, const Args& a) -> Answer {
    return reply(s.create_thread(TRY(a.get<threads::ops::NewThread>("request"))));
  });
  add_sync("get_thread", [](Server& s, const Args& a) -> Answer { return reply(s.thread(TRY(a.get<Text>("id")))); });
  add_sync("list_threads", [](Server& s, const Args&) -> Answer { return json::to_value(s.list_threads()); });
  add_sync("delete_thread", [](Server& s, const Args& a) -> Answer {
    s.delete_thread(TRY(a.get<Text>("id")));
    return Json(nullptr);
  });
  add_sync("clear_thread", [](Server& s, const Args& a) -> Answer { return reply(s.clear_thread(TRY(a.get<Text>("id")))); });
  add_sync("rename_thread", [](Server& s, const Args& a) -> Answer {
    auto id = TRY(a.get<Text>("id"));
    auto title = TRY(a.get<Text>("title"));
    return reply(s.rename_thread(id, title));
  });
  add_sync("reorder_threads", [](Server& s, const Args& a) -> Answer {
    auto ids = TRY(a.get<std::vector<Text>>("ids"));
    auto folder = TRY(a.get<OptText>("folderId"));
    return reply(s.reorder_threads(ids, folder));
  });
  add_sync("set_last_thread", [](Server& s, const Args& a) -> Answer {
    return reply(s.set_last_thread_id(TRY(a.get<Text>("id"))));
  });
  add_sync("get_last_thread", [](Server& s, const Args&) -> Answer { return json::to_value(s.last_thread_id()); });
  add("fork_thread", Mode::Async, [](Server& s, const Args& a) -> Answer {
    auto thread = TRY(a.get<Text>("threadId"));
    auto message = TRY(a.get<Text>("messageId"));
    return reply(s.fork_thread(thread, message));
  });

  // Thread settings: the thread's `id`, then the new value; a missing or null optional value is
  // none (the agent's or the settings' default).
  auto setting = [&]<class V>(std::string name, Mode mode, std::string key, Status (Server::*set)(std::string_view, V)) {
    add(std::move(name), mode, [key = std::move(key), set](Server& s, const Args& a) -> Answer {
      auto id = TRY(a.get<Text>("id"));
      auto value = TRY(a.get<std::decay_t<V>>(key));
      return reply((s.*set)(id, std::move(value)));
    });
  };
  setting("set_thread_effort", Mode::Sync, "effort", &Server::set_thread_effort);
  setting("set_thread_plan_mode", Mode::Sync, "on", &Server::set_thread_plan_mode);
  setting("set_thread_access_mode", Mode::Sync, "mode", &Server::set_thread_access_mode);
  setting("set_thread_archived", Mode::Sync, "archived", &Server::set_thread_archived);
  // Run by the router itself, on the event-loop thread.
  setting("set_thread_compact_window", Mode::Sync, "window", &Server::set_thread_compact_window);
  setting("set_thread_pinned", Mode::Async, "pinned", &Server::set_thread_pinned);
  setting("set_thread_favorite", Mode::Async, "favorite", &Server::set_thread_favorite);
  setting("set_thread_background", Mode::Async, "background", &Server::set_thread_background);
  add_sync("set_thread_model", [](Server& s, const Args& a) -> Answer {
    auto id = TRY(a.get<Text>("id"));
    auto agent = TRY(a.get<provider::types::AgentKind>("agent"));
    auto model = TRY(a.get<OptText>("model"));
    return reply(s.set_thread_model(id, agent, std::move(model)));
  });
}

}  // namespace quorbelin::desktop::commands
