// For tests: one parsed item as a short text to compare in tables: an event as its JSON (a tool
// call's start time left out unless asked for), the other items as a word and their data.
#pragma once

#include <string>

#include <fmt/format.h>

#include "orchestration/output/events.h"
#include "provider/parsed.h"

namespace quorbelin::provider::opencode::testing {

inline std::string describe(parsed::Parsed item, bool keep_start = false) {
  using parsed::Parsed;
  if (auto* event = std::get_if<Parsed::Event>(&item.value)) {
    if (auto* started = std::get_if<orchestration::output::events::ToolStarted>(&event->event); started && !keep_start)
      started->tool.started_at.reset();
    return orchestration::output::events::to_text(event->event);
  }
  if (auto* u = item.get_if<Parsed::Usage>())
    return fmt::format("usage {} {} {} {} {} {}", u->request_id, u->input, u->cache_read, u->cache_write, u->output,
                       u->context);
  if (auto* f = item.get_if<Parsed::Failed>()) return "failed " + f->error;
  if (auto* s = item.get_if<Parsed::SessionId>()) return "session " + s->id;
  if (auto* r = item.get_if<Parsed::SteerRejected>()) return "steer rejected " + r->reason;
  if (auto* c = item.get_if<Parsed::SlashCommands>()) {
    std::string all = "commands";
    for (const auto& one : c->commands) all += " " + one.name + "=" + one.description.value_or("-");
    return all;
  }
  if (item.get_if<Parsed::SessionLost>()) return "session lost";
  if (item.get_if<Parsed::Steered>()) return "steered";
  if (item.get_if<Parsed::Compacting>()) return "compacting";
  return "other";
}

}  // namespace quorbelin::provider::opencode::testing
