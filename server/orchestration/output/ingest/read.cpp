/*
 * Reads an agent's output line by line and turns it into events on the conversation. ingest sets
 * up a Reader and feeds it lines; Reader::line routes subagent output to child threads, parses the
 * rest and screens each item, and Reader::item acts on it, passing agent events to Reader::event.
 * Text and thinking are buffered, so steps that publish something else save the buffers first to
 * keep the agent's order. A reply can span several messages, called segments, and turn.message_id
 * names the current one.
 */
#include "orchestration/output/ingest/read.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "logging/debug_log.h"
#include "logging/core/log.h"
#include "orchestration/engine_context.h"
#include "orchestration/goal/state.h"
#include "orchestration/output/ingest/approvals.h"
#include "orchestration/output/ingest/reader.h"
#include "orchestration/turn/end.h"
#include "persistence/store.h"
#include "provider/claude/parse/tasks.h"
#include "provider/codex/items.h"
#include "provider/codex/parse.h"
#include "provider/members.h"
#include "provider/turn.h"
#include "usage/fetch/cache.h"

namespace quorbelin::orchestration::output::ingest::read {

namespace parsed = provider::parsed;
namespace members = provider::members;
using namespace events;
using logging::Body;
using logging::LogLevel;
using logging::debug_log::AGENT_LOG;
using threads::types::GoalStatus;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::orchestration::output::ingest::read";

// The label an ignored line is logged under: its "type" (else "method", else "untyped"), with its
// "subtype" after a slash when it has one.
std::string ignored_label(const Json& value) {
  const std::string* kind = members::text_at(value, "type");
  if (!kind) kind = members::text_at(value, "method");
  std::string label = kind ? *kind : "untyped";
  // A line with type "system" and subtype "init" is labelled "system/init".
  if (const std::string* subtype = members::text_at(value, "subtype")) label = fmt::format("{}/{}", label, *subtype);
  return label;
}

// Text items of Codex and of OpenCode's one-shot output arrive as whole blocks. OpenCode's mode is
// the one the turn started with, so a program replaced mid-turn changes only the next turn.
bool text_comes_in_blocks(const Turn& turn) {
  if (turn.kind == AgentKind::Codex) return true;
  return turn.kind == AgentKind::OpenCode && turn.opencode_major < 2;
}

}  // namespace

// ---- publishing ---------------------------------------------------------------------------------

void publish_event(const Turn& turn, std::map<std::string, SubagentThread, std::less<>>& subagents,
                   stream::StreamBuffers& buffers, AgentEvent event) {
  // Buffered thinking and text are saved before the event goes out, or they would land behind
  // something the agent did later.
  turn.save_thinking(buffers);
  turn.save_only_text(buffers);
  std::optional<std::pair<std::string, bool>> finished;
  // The id and error flag are copied now because the event is moved away by the publish below.
  if (auto* f = std::get_if<ToolFinished>(&event)) finished.emplace(f->tool_id, f->is_error);
  turn.publish(std::move(event));
  if (!finished) return;
  auto child = subagents.find(finished->first);
  if (child == subagents.end()) return;
  SubagentThread done = std::move(child->second);
  // The child is removed before its completion is published, so a second finish for the same tool
  // call finds no child and completes nothing twice.
  subagents.erase(child);
  stream::publish(turn.engine->outlet(), done.thread_id,
                  TurnCompleted{done.message_id, finished->second ? MessageStatus::Error : MessageStatus::Complete,
                                std::nullopt});
}

// Each text a child sends counts as a paragraph of its own. has_text lives in the child and so
// spans calls: texts "A" and "B" from two lines come out as "A" and then "B" after a blank line.
void publish_child(EngineContext& engine, SubagentThread& child, std::vector<AgentEvent> events) {
  for (auto& event : events) {
    if (auto* delta = std::get_if<TextDelta>(&event)) {
      if (child.has_text) delta->text.insert(0, "\n\n");
      child.has_text = true;
    }
    stream::publish(engine.outlet(), child.thread_id, std::move(event));
  }
}

// ---- the reader's steps -------------------------------------------------------------------------

const logging::Source& Reader::source() {
  // The cached source is rebuilt when the process or the message changes; opening a segment
  // changes the message, and later log lines must be filed under the new one.
  if (!log_source || log_source->pid != pid || log_source->message != turn.message_id)
    log_source = logging::Source::agent(turn.kind, pid, turn.thread_id, turn.message_id);
  return *log_source;
}

void Reader::save() {
  turn.save_thinking(buffers);
  turn.save_only_text(buffers);
}

void Reader::publish(AgentEvent event) { publish_event(turn, subagents, buffers, std::move(event)); }

// Segments before the completed index already have their final status. Advancing the index here
// keeps a later caller from completing the same message again.
void Reader::complete_open_segments() {
  for (; completed < segments.size(); ++completed)
    turn.publish(TurnCompleted{segments[completed], MessageStatus::Complete, std::nullopt});
}

void Reader::open_segment() {
  // next_segment must run first, since it switches turn.message_id to the new message, which is
  // then recorded. Resetting both text flags keeps that message from opening with a blank line.
  turn.next_segment(buffers);
  segments.push_back(turn.message_id);
  last_was_text = false;
  text_shown = false;
}

// Remembers how much content the message had when a block began, so take_back_blocks can return to
// that point. Marks cover one response at a time; a new response id discards the old ones.
void Reader::mark_block(const std::string& response, uint32_t index) {
  if (response != response_id) {
    response_id = response;
    block_marks.clear();
  }
  // Text still in the buffers belongs before this block, so it has to be in the stored message
  // when the mark is measured.
  save();
  auto content = turn.engine->store.with_thread(turn.thread_id, [&](const threads::types::Thread& t) {
    const Cow<threads::messages::Message>* m = threads::messages::find_message(t.messages, turn.message_id);
    return m ? std::optional(threads::messages::content_mark(**m)) : std::nullopt;
  });
  // The outer optional is empty when the thread is gone, the inner one when the message is; in
  // both cases no mark is made.
  if (!content || !*content) return;
  block_marks.insert_or_assign(index, BlockMark{turn.message_id, **content, last_was_text, text_shown});
}

void Reader::take_back_blocks(const std::string& response, uint32_t from_index) {
  if (response != response_id) return;
  // Picks the first marked block at or after from_index. With marks at 0, 1 and 3, an index of 2
  // goes back to where block 3 began and drops that mark; an index of 1 goes back to block 1 and
  // drops 1 and 3.
  auto first = block_marks.lower_bound(from_index);
  if (first == block_marks.end()) return;
  BlockMark mark = first->second;
  block_marks.erase(first, block_marks.end());
  // Abandoned text may still be buffered. Saving it first puts it in the message, where it is cut
  // with the rest instead of appearing after the edit.
  save();
  auto message = turn.engine->store.with_thread(turn.thread_id, [&](const threads::types::Thread& t) {
    const Cow<threads::messages::Message>* m = threads::messages::find_message(t.messages, mark.message_id);
    return m ? std::optional(**m) : std::nullopt;
  });
  if (!message || !*message) return;
  threads::messages::take_back_content(**message, mark.content);
  turn.publish(MessageEdited{std::move(**message)});
  // The flags describe the current message only, so a mark from an earlier segment must not
  // overwrite them.
  if (mark.message_id == turn.message_id) {
    last_was_text = mark.last_was_text;
    text_shown = mark.text_shown;
  }
}

void Reader::line(std::string raw) {
  auto decoded = json::parse(raw);
  // A line read as JSON is not needed again: its logs take it over.
  if (AGENT_LOG.level() != LogLevel::Off) AGENT_LOG.line_owned("out", source(), decoded ? std::move(raw) : std::string(raw));
  if (!decoded) {
    // seen_labels limits this warning to the first unreadable line of the reader, and it shares
    // the set with the ignored labels below.
    if (seen_labels.insert("unparsed").second) AGENT_LOG.write(LogLevel::Warning, "unparsed", source(), Body{Body::Kind::Text, raw});
    return;
  }
  const Json& value = *decoded;
  if (reply_ended && turn.kind == AgentKind::Claude) restart_check(value);

  // A Claude subagent's line is copied to its child thread and then still goes through the normal
  // parsing below, unlike the Codex case, which returns.
  const std::string* parent = turn.kind == AgentKind::Claude ? members::text_at(value, "parent_tool_use_id") : nullptr;
  if (parent) {
    if (auto child = subagents.find(*parent); child != subagents.end())
      publish_child(*turn.engine, child->second,
                    provider::claude::parse::tasks::subagent_events(value, turn.root, child->second.message_id));
  }
  // Only notifications are filtered by thread. A message with an "id" passes on whatever thread it
  // names, and before the session id is known there is nothing to compare with.
  if (turn.kind == AgentKind::Codex && value.is_object() && !value.contains("id") && turn.session_id) {
    const Json* params = value.contains("params") ? &value["params"] : nullptr;
    const std::string* other = params ? members::text_at(*params, "threadId") : nullptr;
    if (other && *other != *turn.session_id) {
      if (auto child = subagents.find(*other); child != subagents.end())
        publish_child(*turn.engine, child->second,
                      provider::codex::parse::subagent_events(value, turn.spec(), child->second.message_id));
      return;  // another Codex thread's notification is never the reply's own
    }
  }

  // Runs before parsing because the parser gets a pointer to file_changes and must already find
  // the paths this line brings.
  if (turn.kind == AgentKind::Codex) note_file_change(value);
  auto spec = turn.spec();
  spec.file_changes = &file_changes;
  std::vector<Parsed> items = options.parse ? options.parse(turn.kind, value, spec, turn.message_id)
                                            : provider::turn::parse_line(turn.kind, value, spec, turn.message_id);
  if (turn.kind == AgentKind::Claude) {
    // The plan is added behind the parser's own items, so a line that only changes the task list
    // still counts as handled.
    if (auto steps = task_list.read(value)) items.push_back({Parsed::Event{PlanUpdated{turn.message_id, std::move(*steps)}}});
  }
  if (items.empty()) {
    // Each label is logged once. A subagent's line is left out, since it may already have been
    // shown in the child thread.
    if (AGENT_LOG.admits(LogLevel::Debug) && !parent) {
      std::string label = ignored_label(value);
      if (seen_labels.insert(label).second)
        AGENT_LOG.write(LogLevel::Debug, "ignored", source(), Body{Body::Kind::Text, std::move(label)});
    }
    return;
  }
  for (auto& each : items) {
    // No item comes back when the request was answered on the spot, and then nothing more is done
    // with it.
    auto screened = approvals::screen(turn, std::move(each));
    if (screened) item(std::move(*screened));
  }
}

// Keeps the paths of a Codex file change under its item id when the item starts; a repeated start
// for the same id replaces them.
void Reader::note_file_change(const Json& value) {
  if (members::text_or(value, "method") != "item/started") return;
  const Json& item = members::member(members::member(value, "params"), "item");
  const std::string* id = members::text_at(item, "id");
  if (id && members::text_or(item, "type") == "fileChange")
    file_changes.insert_or_assign(*id, provider::codex::items::change_paths(item));
}

// Text and thinking are streamed and return early. Other events first update the tool bookkeeping,
// which may drop them, and are then published with whatever follows from them.
void Reader::event(AgentEvent ev) {
  // A reply the person stopped is expected to break off, so the cut-off notice is left out.
  if (std::holds_alternative<MessageCutOff>(ev) && turn.stop_requested->load()) return;
  if (auto* delta = std::get_if<TextDelta>(&ev)) {
    // Streamed pieces "Hel" and "lo" join without a gap, while text after a tool call starts a new
    // paragraph. Where text comes in whole blocks, each block after the first gets the blank line.
    bool paragraph = text_shown && (text_in_blocks || !last_was_text);
    if (paragraph) delta->text.insert(0, "\n\n");
    turn.stream_text(std::move(ev), buffers);
    last_was_text = text_shown = true;
    fresh_segment = false;
    return;
  }
  if (std::holds_alternative<Thinking>(ev)) {
    // last_was_text is left alone, so streamed text that resumes after thinking continues its
    // paragraph.
    turn.stream_thinking(std::move(ev), buffers);
    fresh_segment = false;
    return;
  }
  std::vector<AgentEvent> after;
  if (auto* started = std::get_if<ToolStarted>(&ev)) {
    // Counted before the duplicate check, so the repeat tracking also sees a start that is not
    // shown again.
    repeats.started(started->tool);
    if (tool_messages.contains(started->tool.id)) return;  // a tool call is shown once
    // The message that shows the call is remembered, because the result may arrive after a
    // steering message has opened another segment.
    tool_messages.emplace(started->tool.id, started->message_id);
    // Background task events are held in after and published behind the tool start they belong to.
    if (turn.kind == AgentKind::Codex) {
      if (auto task = provider::codex::parse::background_task(started->tool))
        after = background.start_unreported(std::move(*task));
    }
    // Only top-level calls open a child thread. Its id is put on the tool before publishing, so
    // the event already carries the link.
    if ((turn.kind == AgentKind::Claude || turn.kind == AgentKind::Codex) && !started->tool.parent) {
      if (auto child = tasks::subagents::open_child(turn, started->tool)) {
        started->tool.child_thread_id = child->thread_id;
        subagents.insert_or_assign(started->tool.id, std::move(*child));
      }
    }
  } else if (auto* finished = std::get_if<ToolFinished>(&ev)) {
    auto name = repeats.finished(finished->tool_id, finished->is_error, finished->output);
    // The first stop reason is kept, and the process is terminated once for it; later repeats
    // change nothing.
    if (name && !stop_text) {
      stop_text = turn::stuck::stopped_text(*name);
      turn::process::terminate(pid, turn.mark, turn.ended, options.kill_grace);
    }
    if (auto it = tool_messages.find(finished->tool_id); it != tool_messages.end()) finished->message_id = it->second;
    // A true result means the background tracking has taken the return over, so no finish event is
    // published here.
    if (background.call_returned(finished->tool_id, finished->message_id, finished->is_error)) return;
  } else if (std::holds_alternative<FileTouched>(ev)) {
    repeats.mark_touched();
  }

  // Whatever reaches this point interrupts the text, so the next piece in this message begins a
  // new paragraph.
  last_was_text = false;
  std::optional<std::pair<std::string, bool>> codex_finished;
  // Saved before the event is moved, so tasks without a report of their own can be finished after
  // the tool's result is published.
  if (auto* finished = std::get_if<ToolFinished>(&ev); finished && turn.kind == AgentKind::Codex)
    codex_finished.emplace(finished->tool_id, finished->is_error);
  publish(std::move(ev));
  for (auto& e : after) publish(std::move(e));
  if (codex_finished)
    for (auto& e : background.finish_unreported(codex_finished->first, codex_finished->second)) publish(std::move(e));
  fresh_segment = false;
}

void Reader::item(Parsed parsed_item) {
  std::visit(
      [&](auto&& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, Parsed::Event>) {
          event(std::move(it.event));
        } else if constexpr (std::is_same_v<T, Parsed::SessionId>) {
          // A failed save is only logged. The turn still takes the new id, which the filter for
          // other Codex threads in line depends on.
          auto saved = turn.engine->store.update_thread(
              turn.thread_id, [&](threads::types::Thread& thread) { thread.session_id = it.id; });
          if (!saved) log_warning(kTarget, "failed to save session id: {}", saved.error());
          turn.session_id = std::move(it.id);
        } else if constexpr (std::is_same_v<T, Parsed::SlashCommands>) {
          turn.publish(SlashCommandsUpdated{std::move(it.commands)});
        } else if constexpr (std::is_same_v<T, Parsed::Task>) {
          // Maps the tool call to its task id for others who hold the turn's shared handles.
          if (auto* started = std::get_if<parsed::TaskStarted>(&it.event))
            turn.subagent_tasks->with([&](auto& ids) { ids.insert_or_assign(started->task.tool_id, started->task_id); });
          for (auto& e : background.apply(it.event, turn.message_id)) publish(std::move(e));
          if (reply_ended) settle_check();
        } else if constexpr (std::is_same_v<T, Parsed::UsageLimits>) {
          turn.engine->usage.record(turn.kind, std::move(it.windows));
        } else if constexpr (std::is_same_v<T, Parsed::Usage>) {
          TokenUsage counters{it.input, it.cache_read, it.cache_write, it.output, it.context};
          // Requests are recorded one by one and then summed for the message they belong to. Two
          // requests with inputs 100 and 200 give 300, but context is a level, not a sum: with
          // 5000 and then 7000 the total shows 7000.
          std::string message = usage::record_request(requests, it.request_id, counters, it.main, turn.message_id);
          save();
          TokenUsage total;
          for (const auto& r : requests) {
            if (r.message_id != message) continue;
            total.input += r.usage.input;
            total.cache_read += r.usage.cache_read;
            total.cache_write += r.usage.cache_write;
            total.output += r.usage.output;
            if (r.has_context) total.context = r.usage.context;
          }
          turn.publish(UsageUpdated{message, total});
        } else if constexpr (std::is_same_v<T, Parsed::TurnId>) {
          turns_started->fetch_add(1);
          turn.agent_turn_id->with([&](auto& id) { id = std::move(it.id); });
        } else if constexpr (std::is_same_v<T, Parsed::Compacting>) {
          save();
          turn.publish(Compacting{turn.message_id});
        } else if constexpr (std::is_same_v<T, Parsed::Compacted>) {
          turn.publish(Compacted{turn.message_id, std::move(it.summary)});
        } else if constexpr (std::is_same_v<T, Parsed::Retrying>) {
          turn.emit(Retrying{turn.message_id, std::move(it.reason), it.attempt, it.max_attempts});
        } else if constexpr (std::is_same_v<T, Parsed::Failed>) {
          // An earlier reason, such as the stop for repeated tool calls, is not replaced by a
          // failure that follows it.
          if (!stop_text) stop_text = std::move(it.error);
        } else if constexpr (std::is_same_v<T, Parsed::SessionLost>) {
          session_lost = true;
        } else if constexpr (std::is_same_v<T, Parsed::Reply>) {
          turn::process::write_line(*turn.input, it.line);
        } else if constexpr (std::is_same_v<T, Parsed::McpCall>) {
          approvals::call_tool(turn, it.request_id, it.server, it.tool, it.arguments);
        } else if constexpr (std::is_same_v<T, Parsed::ApprovalRequest>) {
          approvals::request_approval(turn, buffers, std::move(it));
        } else if constexpr (std::is_same_v<T, Parsed::UnaskedApproval>) {
          // screen has settled it or turned it into a request
        } else if constexpr (std::is_same_v<T, Parsed::ControlAck>) {
          // The promise is moved out under the guard and fulfilled after it is released, so a
          // woken waiter does not meet a held lock. An acknowledgement nobody waits for is
          // ignored.
          std::optional<std::promise<void>> waiter;
          turn.ack_waiters->with([&](auto& waiters) {
            if (auto w = waiters.find(it.request_id); w != waiters.end()) {
              waiter = std::move(w->second);
              waiters.erase(w);
            }
          });
          if (waiter) waiter->set_value();
        } else if constexpr (std::is_same_v<T, Parsed::Steered>) {
          // Acknowledgements carry no message id here; the oldest steered message is taken as the
          // one meant, so the queue must keep the order of sending.
          std::optional<std::string> taken;
          turn.steered->with([&](auto& queue) {
            if (queue.empty()) return;
            taken = std::move(queue.front().id);
            queue.pop_front();
          });
          if (taken) turn::end::forget_waiting(turn.engine->runner, {*taken});
          // The answer to a steering message goes into a new segment. If the current one is still
          // fresh, as when two messages are taken in a row, both share it instead of leaving an
          // empty message between them.
          if (!fresh_segment) {
            complete_open_segments();
            open_segment();
          }
          fresh_segment = true;
          // Once the reply has ended, input stays open only for steered messages still waiting or
          // for an active Codex goal.
          if (reply_ended && !goal_keeps_input) turn::process::close_stdin_unless_steered(*turn.input, *turn.steered);
        } else if constexpr (std::is_same_v<T, Parsed::SteerRejected>) {
          log_warning(kTarget, "the agent did not take the steering message: {}", it.reason);
          std::optional<FollowUp> refused;
          turn.steered->with([&](auto& queue) {
            if (queue.empty()) return;
            refused = std::move(queue.front());
            queue.pop_front();
          });
          // A refused message is not lost: it is shown as queued and joins the turn's queue. It is
          // published first because the push moves it away.
          if (refused) {
            turn.publish(MessageQueued{refused->id, true});
            turn.queued->with([&](auto& list) { list.push_back(std::move(*refused)); });
          }
          if (reply_ended && !goal_keeps_input) turn::process::close_stdin_unless_steered(*turn.input, *turn.steered);
        } else if constexpr (std::is_same_v<T, Parsed::Goal>) {
          goal_update(std::move(it.update));
        } else if constexpr (std::is_same_v<T, Parsed::ReplyEnded>) {
          reply_end();
        } else if constexpr (std::is_same_v<T, Parsed::BlockStarted>) {
          mark_block(it.response_id, it.index);
        } else if constexpr (std::is_same_v<T, Parsed::BlocksAbandoned>) {
          take_back_blocks(it.response_id, it.from_index);
        }
      },
      std::move(parsed_item.value));
}

void Reader::goal_update(parsed::GoalUpdate update) {
  if (std::holds_alternative<parsed::ReplyEnded>(update)) {  // a goal check started
    // A check makes sense only for a goal being pursued; for Claude a paused goal qualifies too. A
    // requested stop suppresses the notice.
    bool checks = goal && (goal->status == GoalStatus::Active ||
                           (goal->status == GoalStatus::Paused && turn.kind == AgentKind::Claude));
    if (turn.stop_requested->load() || !checks) return;
    save();
    turn.publish(GoalChecking{turn.message_id});
    goal_checking = true;
    return;
  }
  auto& store = turn.engine->store;
  // Updates that arrive after a stop, or that the goal state says to dismiss or release, leave the
  // reader's goal as it was.
  if (turn.stop_requested->load() || goal::state::update_is_dismissed(store, turn.thread_id, update) ||
      goal::state::update_releases_held(store, turn.thread_id, goal, update))
    return;
  auto next = goal::state::next_goal(goal, update);
  // An update that changes nothing is not published again, except a clear, which is announced even
  // when no goal was set.
  if (next != goal || std::holds_alternative<parsed::GoalCleared>(update)) {
    goal = std::move(next);
    save();
    turn.publish(GoalUpdated{goal});
  }
  // Derived from the goal just stored, and needed before settle_check and the input-closing steps
  // read it. Only Codex with an active goal sets it.
  goal_keeps_input = turn.kind == AgentKind::Codex && goal && goal->status == GoalStatus::Active;
  if (reply_ended) settle_check();
}

// ---- the thread ---------------------------------------------------------------------------------

void ingest(Turn turn, system::process::Child child, system::process::Fd output, std::future<std::string> tail,
            Options options) {
  // The reader owns the turn for the life of this thread, so later changes of message or session
  // id stay inside it.
  Reader reader;
  reader.turn = std::move(turn);
  reader.options = std::move(options);
  reader.pid = static_cast<uint32_t>(child.pid());
  // with_thread wraps a goal that is itself optional; value_or flattens a missing thread and a
  // thread without a goal into the same empty value.
  reader.goal = reader.turn.engine->store.with_thread(reader.turn.thread_id,
                                                             [](const threads::types::Thread& t) { return t.goal; })
                    .value_or(std::nullopt);
  // The first message is a segment from the start, so completion and later segments can treat all
  // of them alike.
  reader.segments.push_back(reader.turn.message_id);
  reader.text_in_blocks = text_comes_in_blocks(reader.turn);
  // What the person must read before anything the agent says opens the reply.
  for (auto& each : provider::turn::announce(reader.turn.kind, reader.turn.spec(), reader.turn.message_id))
    reader.item(std::move(each));
  {
    // The loop ends when no further line can be read. The inner scope drops the line reader before
    // the descriptor it reads from is closed.
    auto lines = turn::process::output_reader(output.get());
    while (auto line = turn::process::next_line(lines)) reader.line(std::move(*line));
  }
  // Runs after the last line has been handled, so the ending is judged with everything the agent
  // said.
  reader.end_of_output(child, tail);
  output.reset();
}

}  // namespace quorbelin::orchestration::output::ingest::read
