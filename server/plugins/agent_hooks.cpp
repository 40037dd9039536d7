#include "plugins/agent_hooks.h"

#include "base/record.h"

namespace quorbelin::json {
using namespace plugins::agent_hooks;

template <>
struct RecordInfo<CommandAction> {
  static constexpr std::string_view name = "CommandAction";
  static constexpr auto fields = std::make_tuple(required("command", &CommandAction::command));
};

template <>
struct RecordInfo<BuiltinAction> {
  static constexpr std::string_view name = "BuiltinAction";
  static constexpr auto fields = std::make_tuple(required("hook", &BuiltinAction::hook));
};

template <>
struct UnionInfo<HookAction> {
  static constexpr std::string_view name = "HookAction";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 2> tags{"command", "builtin"};
};

// The hook lists travel as JSON value maps, so their keys are written in byte order.
template <>
struct RecordInfo<HookAction> {
  static void write(Sink& s, const HookAction& action) {
    s.begin_object();
    if (auto* c = std::get_if<CommandAction>(&action)) {
      s.key("command");
      s.string(c->command);
    } else {
      s.key("hook");
      write_value(s, std::get<BuiltinAction>(action).hook);
    }
    s.key("type");
    s.string(UnionInfo<HookAction>::tags[action.index()]);
    s.end_object();
  }
};

template <>
struct RecordInfo<AgentHook> {
  static constexpr std::string_view name = "AgentHook";
  // Read in field order (also the order of the array form).
  static constexpr auto fields = std::make_tuple(
      required("event", &AgentHook::event), field("matcher", &AgentHook::matcher),
      required("action", &AgentHook::action), required("timeoutSecs", &AgentHook::timeout_secs));
  static void write(Sink& s, const AgentHook& hook) {
    s.begin_object();
    s.key("action");
    write_value(s, hook.action);
    s.key("event");
    write_value(s, hook.event);
    s.key("matcher");
    write_value(s, hook.matcher);
    s.key("timeoutSecs");
    s.u64(hook.timeout_secs);
    s.end_object();
  }
};

}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::plugins::agent_hooks::HookAction);
QUORBELIN_RECORD_DEF(quorbelin::plugins::agent_hooks::AgentHook);
