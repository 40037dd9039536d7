// For tests: one parsed item as a short text to compare in tables: an event as its JSON (times the
// parser stamps with the clock left out unless asked for), the other items as a word and their data.
#pragma once

#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "orchestration/output/events/events.h"
#include "provider/parsed.h"
#include "threads/messages.h"

namespace quorbelin::provider::testing {

// Each resource gets its own brackets, so one holding spaces cannot be taken for two: the
// resources "a" and "b c" read " [a] [b c]" after the kind. "none" means no target at all, while a
// target without resources shows its kind alone.
inline std::string describe_target(const std::optional<parsed::Target>& target) {
  if (!target) return "none";
  std::string out(json::json_name(target->kind));
  for (const auto& r : target->resources) out += " [" + r + "]";
  return out;
}

inline std::string describe_task(parsed::TaskEvent event, bool keep_start) {
  using namespace parsed;
  auto opt = [](const std::optional<std::string>& s) { return s.value_or("-"); };
  auto status = [](threads::messages::TaskStatus s) { return std::string(json::json_name(s)); };
  if (auto* s = std::get_if<TaskStarted>(&event)) {
    // The event is this function's own copy, so the caller's keeps its time. Zero is still
    // printed, as "at=0", which keeps the line's shape the same.
    if (!keep_start) s->task.started_at = 0;
    return fmt::format("task started {} tool={} run={} kind={} desc={} {} at={} top={} bg={}", s->task_id,
                       s->task.tool_id, opt(s->task.run_id), s->task.kind, s->task.description, status(s->task.status),
                       s->task.started_at, s->top_level, s->backgrounded);
  }
  if (auto* u = std::get_if<TaskUpdated>(&event))
    return fmt::format("task updated {} desc={} bg={} status={}", u->task_id, opt(u->description), u->backgrounded,
                       u->status ? status(*u->status) : "-");
  if (auto* p = std::get_if<TaskProgress>(&event)) return fmt::format("task progress {} {}", p->task_id, p->summary);
  if (auto* e = std::get_if<TaskEnded>(&event))
    return fmt::format("task ended {} {} summary={} output={}", e->task_id, status(e->status), opt(e->summary),
                       opt(e->output_file));
  // Anything not matched above has to be TasksCurrent; std::get throws std::bad_variant_access for
  // another alternative.
  auto& c = std::get<TasksCurrent>(event);
  std::string all = "tasks current";
  for (const auto& id : c.task_ids) all += " " + id;
  return all;
}

inline std::string describe_goal(const parsed::GoalUpdate& update) {
  using namespace parsed;
  if (auto* n = std::get_if<NewObjective>(&update))
    return fmt::format("goal objective [{}] count={}", n->objective, n->count ? std::to_string(*n->count) : "-");
  if (std::holds_alternative<HookFeedback>(update)) return "goal feedback";
  if (std::holds_alternative<ReplyEnded>(update)) return "goal checking";
  if (std::holds_alternative<GoalCleared>(update)) return "goal cleared";
  const auto& goal = std::get<ReplaceGoal>(update).goal;
  // The start time is printed as it is: unlike tasks, goals have no keep_start to clear it, so a
  // comparison needs the exact value.
  return fmt::format("goal replaced [{}] {} at={}", goal.objective, json::json_name(goal.status), goal.started_at);
}

// Takes the item by value because the times below are overwritten in place. Tries one kind after
// another and returns at the first that matches.
inline std::string describe(parsed::Parsed item, bool keep_start = false) {
  using parsed::Parsed;
  namespace events = orchestration::output::events;
  if (auto* event = std::get_if<Parsed::Event>(&item.value)) {
    if (!keep_start) {
      if (auto* started = std::get_if<events::ToolStarted>(&event->event)) started->tool.started_at.reset();
      // A thought that has a start gets 1 for both start and end, so the text still shows that
      // times were set but not which. A thought without a start is left as it is.
      if (auto* thought = std::get_if<events::Thinking>(&event->event); thought && thought->started_at)
        thought->started_at = thought->ended_at = 1;
    }
    return events::to_text(event->event);
  }
  // The suffix " sub" marks a usage whose main flag is false, as in "usage r1 10 0 0 5 15 sub".
  if (auto* u = item.get_if<Parsed::Usage>())
    return fmt::format("usage {} {} {} {} {} {}{}", u->request_id, u->input, u->cache_read, u->cache_write, u->output,
                       u->context, u->main ? "" : " sub");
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
  if (auto* c = item.get_if<Parsed::Compacted>()) return "compacted " + c->summary.value_or("-");
  if (item.get_if<Parsed::ReplyEnded>()) return "reply ended";
  if (auto* b = item.get_if<Parsed::BlockStarted>()) return fmt::format("block {} {}", b->response_id, b->index);
  if (auto* a = item.get_if<Parsed::BlocksAbandoned>())
    return fmt::format("abandoned {} from {}", a->response_id, a->from_index);
  if (auto* r = item.get_if<Parsed::Reply>()) return "reply " + r->line;
  if (auto* a = item.get_if<Parsed::ControlAck>()) return "ack " + a->request_id;
  if (auto* t = item.get_if<Parsed::TurnId>()) return "turn " + t->id;
  if (auto* r = item.get_if<Parsed::Retrying>())
    return fmt::format("retrying [{}] {}/{}", r->reason, r->attempt, r->max_attempts);
  // A window without a reset time ends in "-", as in "limits [week] 40 -".
  if (auto* l = item.get_if<Parsed::UsageLimits>()) {
    std::string all = "limits";
    for (const auto& w : l->windows)
      all += fmt::format(" [{}] {} {}", w.label, w.used_percent, w.resets_at ? std::to_string(*w.resets_at) : "-");
    return all;
  }
  if (auto* a = item.get_if<Parsed::ApprovalRequest>()) {
    // The reply context is written out as JSON, so a comparison covers what the answer will later
    // be built from, not only the visible title and detail.
    std::string all = fmt::format("approval [{}] [{}] target={} context={}", a->title, a->detail,
                                  describe_target(a->target), json::write(a->reply_context));
    // Questions follow in their order, each with its options behind it, as in " question [q1]
    // [Color] multi=false (Red: warm)".
    for (const auto& q : a->questions) {
      all += fmt::format(" question [{}] [{}] multi={}", q.id, q.header, q.multi_select);
      for (const auto& o : q.options) all += fmt::format(" ({}: {})", o.label, o.description);
    }
    return all;
  }
  // Same layout as an approval without questions; only the first word tells that the person was
  // not asked.
  if (auto* a = item.get_if<Parsed::UnaskedApproval>())
    return fmt::format("unasked [{}] [{}] target={} context={}", a->title, a->detail, describe_target(a->target),
                       json::write(a->reply_context));
  if (auto* t = item.get_if<Parsed::Task>()) return describe_task(std::move(t->event), keep_start);
  if (auto* g = item.get_if<Parsed::Goal>()) return describe_goal(g->update);
  if (auto* m = item.get_if<Parsed::McpCall>()) return fmt::format("mcp {} {}", m->server, m->tool);
  // Every kind not named above reads "other", so two of them cannot be told apart by this text.
  return "other";
}

}  // namespace quorbelin::provider::testing
