// The commands whose bodies come with later work. Each reads its parameters in their declared
// order, exactly as its body will (so a page that sends a bad argument learns it now), and then
// answers "This command is not available yet"; none invents a result. A group that gets its
// bodies removes its commands from this table.
#include <fmt/format.h>

#include <vector>

#include "commands/args.h"
#include "commands/registry.h"
#include "permissions/types.h"
#include "provider/types/types.h"
#include "threads/messages.h"

namespace quorbelin::desktop::commands {

namespace {

using provider::types::AgentKind;
using threads::messages::Answers;
using Text = std::string;

struct Param {
  enum class Kind { Engine, Value, Record, Channel } kind;
  std::string_view key;
  Status (*read)(const Args&, std::string_view) = nullptr;  // Value
  std::string_view record = {};                             // Record: its name
  bool optional = false;                                    // Record
};

template <class T>
Status read_as(const Args& args, std::string_view key) {
  TRY(args.get<T>(key));
  return {};
}

Param engine() { return {Param::Kind::Engine, "server"}; }
template <class T>
Param value(std::string_view key) {
  return {Param::Kind::Value, key, &read_as<T>};
}
// A record whose reader comes with its command's body: for now it must be a JSON object.
[[maybe_unused]] Param record(std::string_view key, std::string_view name, bool optional = false) {
  return {Param::Kind::Record, key, nullptr, name, optional};
}
[[maybe_unused]] Param channel(std::string_view key) { return {Param::Kind::Channel, key}; }

struct Pending {
  std::string_view name;
  Mode mode;
  std::vector<Param> params;
};

Status read_param(const Param& p, const Args& args, const CommandCall& call) {
  switch (p.kind) {
    case Param::Kind::Engine:
      TRY(args.server());
      return {};
    case Param::Kind::Value:
      return p.read(args, p.key);
    case Param::Kind::Channel:
      TRY(args.channel(p.key));
      return {};
    case Param::Kind::Record: {
      auto it = call.args().find(p.key);
      bool absent = it == call.args().end();
      if ((absent || it->is_null()) && p.optional) return {};
      if (absent) return fail(shell::invalid_args(p.key, call.command(), shell::missing_key(call.command(), p.key)));
      if (it->is_object()) return {};
      return fail(shell::invalid_args(p.key, call.command(),
                                      fmt::format("invalid type: {}, expected struct {}", json::describe(*it), p.record)));
    }
  }
  return {};
}

const std::vector<Pending>& pending() {
  static const auto* table = new std::vector<Pending>{
      // Settings.
      {"default_permission_rules", Mode::Async, {}},
      // Logs.
      {"read_log", Mode::Async, {value<Text>("channel"), value<uint64_t>("offset")}},
      {"log_channels", Mode::Sync, {}},
      {"export_logs", Mode::Async, {engine(), value<Text>("path")}},
      {"open_logs_folder", Mode::Async, {}},
      {"open_thread_logs", Mode::Async, {engine(), value<Text>("threadId")}},
  };
  return *table;
}

}  // namespace

void register_pending(shell::Services& services, shell::CommandTable& table) {
  for (const Pending& command : pending()) {
    if (table.contains(command.name)) continue;  // its body is registered already
    table.add(std::string(command.name), command.mode, [&services, &command](const CommandCall& call) -> Answer {
      Args args(call, services);
      for (const Param& p : command.params) TRY(read_param(p, args, call));
      return not_available(command.name);
    });
  }
}

}  // namespace quorbelin::desktop::commands
