// Sending the person's message to the thread's agent: the refusals, the "/goal" commands, the
// compaction that goes first, storing the message, and its delivery (steered into the running
// reply, queued behind it, written to the idle agent, or as a new turn).
#include "orchestration/messages/send.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/unicode.h"
#include "base/uuid.h"
#include "logging/thread_log.h"
#include "orchestration/goal/state.h"
#include "orchestration/messages/queue.h"
#include "orchestration/runner.h"
#include "orchestration/turn/process.h"
#include "persistence/store.h"
#include "provider/api/turn.h"
#include "provider/locate.h"
#include "provider/turn.h"
#include "server.h"
#include "skills/skills.h"
#include "system/time.h"
#include "threads/titles/titles.h"
#include "workspace/git.h"

namespace quorbelin {

namespace queue = orchestration::messages::queue;
namespace events = orchestration::output::events;
using orchestration::FollowUp;
using provider::turn::GoalCommand;
using provider::types::AgentKind;
using queue::Delivery;
using threads::messages::Attachment;
using threads::messages::Message;
using threads::messages::Role;
using threads::types::GoalStatus;
using threads::types::Thread;

namespace {

using orchestration::messages::send::running_subagents;

// Refuses the goal commands the thread's agent cannot run; clears the dismissal of a goal the
// person sets or resumes, so that the agent's reports of it count again.
Status goal_allowed(persistence::Store& store, std::string_view thread_id, const GoalCommand& command) {
  // If no kind comes back, it equals none of the kinds below, and the command is let through to
  // the steps that follow.
  auto kind = store.with_thread(thread_id, [](const Thread& t) { return t.agent; });
  if (kind == AgentKind::Antigravity) {
    if (!provider::locate::program(AgentKind::Antigravity))
      return fail("/goal needs the Antigravity CLI. Install it in Settings.");
    // Past this check the command can only be one that sets a goal, so the dismissal is cleared
    // without looking at the kind of command again.
    if (command.kind != GoalCommand::SetGoal)
      return fail("Antigravity's /goal only sets a goal: /goal <objective>. Clear a goal from the goal banner.");
    return orchestration::goal::state::clear_dismissal(store, thread_id);
  }
  if (kind == AgentKind::Api) return fail("API providers have no /goal command. Describe the task in a message instead.");
  if (kind == AgentKind::OpenCode)
    return fail("OpenCode has no /goal command. Describe the task in a message instead.");
  if (kind == AgentKind::Claude && (command.kind == GoalCommand::PauseGoal || command.kind == GoalCommand::ResumeGoal))
    return fail(fmt::format("Claude has no /goal {}. Send a message to carry on with the goal, or /goal clear to drop it.",
                            command.kind == GoalCommand::PauseGoal ? "pause" : "resume"));
  // Pausing or clearing leaves a dismissal in place, since neither asks for the goal to be shown
  // again.
  if (command.kind == GoalCommand::ResumeGoal || command.kind == GoalCommand::SetGoal)
    return orchestration::goal::state::clear_dismissal(store, thread_id);
  return {};
}

// A message that names an enabled skill reaches the agent as that skill's invocation for its kind.
std::optional<std::string> skill_invocation(persistence::Store& store, AgentKind kind, std::string_view text) {
  // Nothing found means that the agent gets the text as the person typed it.
  return skills::invocation_in(store.settings(), kind, text);
}

// What the store recorded while taking the message in.
struct Stored {
  // The title, model, agent and project below are filled in only when this is true; the subagents
  // and the session are noted for every message.
  bool first = false;  // the thread had no message before
  std::string title;
  std::optional<std::string> model;
  AgentKind agent = AgentKind::Claude;
  std::optional<std::string> project_id;
  std::vector<std::string> subagents;
  std::optional<std::string> session;
};

}  // namespace

// Answers whether a "/compact" turn should go ahead of this message: the agent is Antigravity, no
// turn is running, and the last known context size has reached the compaction window.
bool Server::compacts_first(std::string_view thread_id, std::string_view text) {
  std::string_view trimmed = unicode::trim(text);
  // Refusing "/compact" itself also ends the recursion: send_message calls itself with that text,
  // and this call must not ask for yet another compaction.
  if (trimmed == "Stop the current goal." || trimmed == "/goal clear" || trimmed == "/compact") return false;
  if (provider::turn::is_goal_command(text) || runner->is_running(thread_id)) return false;
  auto tokens = store->settings().tokens;
  auto due = store->with_thread(thread_id, [&](const Thread& t) {
    if (t.agent != AgentKind::Antigravity) return false;
    uint64_t window = settings::effective_compact_window(tokens, t.agent, t.compact_window);
    // A window of 0 means there is no limit to compact at; without this check any recorded usage
    // would count as having reached it.
    if (window == 0) return false;
    // Goes from the newest message back, and the first "/compact" or usage figure decides. With a
    // window of 100,000, a latest usage of 100,000 compacts and 99,999 does not. A "/compact"
    // newer than any usage means it was already asked for, and the older, larger figure no longer
    // counts.
    for (auto it = t.messages.rbegin(); it != t.messages.rend(); ++it) {
      const Message& m = **it;
      if (m.role == Role::User && unicode::trim(m.text) == "/compact") return false;
      if (m.usage) return m.usage->context >= window;
    }
    return false;
  });
  return due.value_or(false);
}

// The refusals come first, while nothing has been stored. The message is then stored, and after
// that either queued or offered to the running or idle agent; if neither takes it, it starts a
// turn. A caller that gets an error can therefore not assume the message was left out of the chat:
// a turn that fails to start leaves it stored.
Result<Message> Server::send_message(std::string_view thread_id, std::string text, std::vector<Attachment> attachments,
                                     bool queue) {
  // Loaded before anything is stored, so an attachment that cannot be read leaves no message
  // behind.
  auto images = TRY(provider::turn::load_images(attachments));
  if (runner->is_starting(thread_id)) return fail("This chat is still starting its turn; send again in a moment");

  auto goal_command = provider::turn::goal_command(text);
  if (goal_command) {
    if (runner->is_running(thread_id)) return fail("A /goal command runs as a turn of its own; send it once this turn ends");
    TRY(goal_allowed(*store, thread_id, *goal_command));
  }

  if (compacts_first(thread_id, text)) {
    // Sent unqueued, as a message of its own. If it fails, the person's message is not stored
    // either.
    TRY(send_message(thread_id, "/compact", {}, false));
    queue = true;  // waits behind the compaction turn
  }

  Message message = orchestration::messages::send::user_message(text, attachments);

  Stored noted;
  TRY(store->update_thread(thread_id, [&](Thread& t) {
    // The braces fill Stored in the order of its fields, so the two must be kept in step. The
    // assignment replaces the whole struct and must come before the subagents are noted. It also
    // has to run before the message is appended, or no thread would look empty.
    if (t.messages.empty()) noted = {true, t.title, t.model, t.agent, t.project_id};
    noted.subagents = running_subagents(t);
    t.messages.emplace_back(message);
    noted.session = t.session_id;
  }));

  if (noted.first) {
    std::optional<std::filesystem::path> root;
    if (noted.project_id) {
      auto projects = store->settings().projects;
      auto p = std::find_if(projects.begin(), projects.end(), [&](const auto& p) { return p.id == *noted.project_id; });
      if (p != projects.end()) root = p->path;
    }
    auto names_file = [&](std::string_view word) {
      // The form with an error code does not throw; a path that cannot be examined counts as not
      // being a file.
      std::error_code ec;
      return root && std::filesystem::exists(*root / word, ec);
    };
    name_thread(std::string(thread_id), std::string(threads::title::without_leading_attachments(text, names_file)),
                noted.title, noted.agent, noted.model);
  }

  if (!goal_command) {
    // The thread and its goal can each be absent; value_or folds the two cases into a single "no
    // goal".
    auto goal = store->with_thread(thread_id, [](const Thread& t) { return t.goal; }).value_or(std::nullopt);
    // An ordinary message puts away a goal that is finished or stuck. A goal in another state
    // stays, as the message may be part of the work on it.
    if (goal && (goal->status == GoalStatus::Blocked || goal->status == GoalStatus::Complete)) {
      TRY(orchestration::goal::state::dismiss(*store, thread_id, *goal));
      publish(thread_id, events::GoalUpdated{std::nullopt});
    }
  }

  switch_to_agent_model(thread_id, text);
  if (goal_command) runner->retire_idle(thread_id);  // a goal turn starts a fresh agent process
  runner->rebase_idle(thread_id);

  // Stays empty until something has taken the message, which is what sends it on to the steering
  // step below.
  std::optional<Delivery> delivery;
  if (queue) {
    auto queued = runner->enqueue(thread_id, FollowUp{message.id, text, attachments, images});
    if (!queued) {
      // The message was stored before it was queued, so a refusal by the queue has to take it out
      // again; otherwise the chat would show a message the agent will not get.
      TRY(store->update_thread(thread_id, [&](Thread& t) {
        std::erase_if(t.messages, [&](const auto& m) { return m->id == message.id; });
      }));
      return fail(std::move(queued.error()));
    }
    // False means the message was not queued, for instance because there was nothing to wait
    // behind; it then goes the ordinary way below.
    if (*queued) delivery = Delivery::QueuedBehind;
  }

  // The outer optional says whether the role changed at all, the inner one what it changed to,
  // which may be no role.
  std::optional<std::optional<std::string>> role_change;
  if (!delivery) {
    // A working copy: the skill's invocation and the summoned agents change what the agent reads,
    // while the stored message keeps the person's words.
    std::string for_agent = text;
    auto kind = store->with_thread(thread_id, [](const Thread& t) { return t.agent; });
    if (kind)
      if (auto invocation = skill_invocation(*store, *kind, text)) for_agent = std::move(*invocation);
    auto [final_text, change] = summon_agents(thread_id, for_agent, false);
    role_change = std::move(change);
    delivery = runner->steer(thread_id, FollowUp{message.id, std::move(final_text), attachments, images}, noted.session,
                             noted.subagents);
  }
  // Noted only once an agent has received the text; a message that was not delivered has told it
  // nothing yet.
  if (role_change && *delivery != Delivery::NotDelivered) told_role(thread_id, *role_change);

  logging::thread_log::THREAD_LOG.write(
      logging::LogLevel::Info, "message sent", logging::Source::chat(std::string(thread_id), message.id),
      {logging::Body::Kind::Text, fmt::format("{}, {} attachments", queue::log_text(*delivery), attachments.size())});

  switch (*delivery) {
    case Delivery::SteeredIn:
      // The flag goes on the stored copy, looked up by id because the thread may have gained
      // messages since.
      TRY(store->update_thread(thread_id, [&](Thread& t) {
        if (auto* m = threads::messages::find_message(t.messages, message.id)) m->mut().steer = true;
      }));
      break;
    case Delivery::QueuedBehind:
      // The queue may have moved on already (the reply ended, or the message was promoted): the
      // flag is set only while the runner still holds the message. The runner never calls the
      // store, so asking it under the store's lock cannot deadlock.
      TRY(store->update_thread(thread_id, [&](Thread& t) {
        if (!runner->is_queued(thread_id, message.id)) return;
        if (auto* m = threads::messages::find_message(t.messages, message.id)) m->mut().queued = true;
      }));
      break;
    case Delivery::SentToIdle:
      capture_checkpoint(thread_id, message.id);
      break;
    case Delivery::NotDelivered:
      // Announced before the turn starts, so that listeners see the person's message ahead of what
      // the turn emits.
      emit({std::string(thread_id), events::MessageStarted{message}});
      // Gets the text as typed, not the copy prepared for steering. The images can be moved here
      // because this is their last use; the steps above had to copy them.
      TRY(runner->start_turn(engine_context(), {.thread_id = std::string(thread_id),
                                                  .text = text,
                                                  .attachments = attachments,
                                                  .images = std::move(images)}));
      break;
  }
  // This is the message as it was first built: the steer and queued flags are set on the stored
  // copy and do not show here.
  return message;
}

}  // namespace quorbelin
