// The runner's side of follow-up messages: steering one into the running reply, queueing one
// behind it, writing one to an idle agent, and the changes the person makes to a queued one.
#include "orchestration/messages/queue.h"

#include <algorithm>

#include "orchestration/runner.h"
#include "orchestration/turn/process.h"
#include "provider/turn.h"

namespace quorbelin::orchestration {

using messages::queue::Delivery;

namespace messages::queue {

std::string_view log_text(Delivery delivery) {
  switch (delivery) {
    case Delivery::SteeredIn:
      return "steered into the running reply";
    case Delivery::QueuedBehind:
      return "queued behind the running reply";
    case Delivery::SentToIdle:
      return "sent to the idle agent";
    case Delivery::NotDelivered:
      return "starting a reply";
  }
  return "starting a reply";
}

}  // namespace messages::queue

namespace {

void forget(Runner& runner, std::string_view id) {
  runner.steering.with([&](auto& ids) {
    if (auto it = ids.find(id); it != ids.end()) ids.erase(it);
  });
}

// The line that carries the follow-up into the turn's agent now; none when the agent cannot take
// one (its kind has no steering, or it has not yet named the turn to steer).
std::optional<std::string> steering_line(const RunningTurn& turn, const FollowUp& f,
                                         const std::optional<std::string>& session) {
  std::optional<std::string> agent_turn = turn.agent_turn_id->with([](auto& id) { return id; });
  std::optional<std::string_view> conversation;
  if (session) conversation = *session;
  std::optional<std::string_view> running;
  if (agent_turn) running = *agent_turn;
  auto line = provider::turn::steer_input(turn.kind, f.text, f.attachments, f.images, conversation, running,
                                          turn.opencode_major);
  if (line && line->empty()) return std::nullopt;  // an empty line would carry nothing
  return line;
}

}  // namespace

Delivery Runner::steer(std::string_view thread_id, FollowUp follow_up, std::optional<std::string> session,
                       const std::vector<std::string>& subagents) {
  background_subagents(thread_id, subagents);
  auto locked_turns = turns.lock();
  auto it = locked_turns->find(thread_id);
  if (it == locked_turns->end()) return Delivery::NotDelivered;
  RunningTurn& turn = it->second;
  steering.with([&](auto& ids) { ids.emplace(follow_up.id); });
  bool idle = turn.idle->load();
  if (turn.stop_requested->load()) {
    // A reply being stopped keeps the message for after its end. An idle agent that is being
    // stopped has no reply to end: the message starts a new turn instead of waiting for nothing.
    if (idle) {
      forget(*this, follow_up.id);
      return Delivery::NotDelivered;
    }
    turn.queued->with([&](auto& list) { list.push_back(std::move(follow_up)); });
    return Delivery::QueuedBehind;
  }
  auto line = steering_line(turn, follow_up, session);
  auto locked_input = turn.input->lock();
  if (!idle) {
    if (line && turn::process::write_to(*locked_input, *line)) {
      turn.steered->with([&](auto& list) { list.push_back(std::move(follow_up)); });
      return Delivery::SteeredIn;
    }
    turn.queued->with([&](auto& list) { list.push_back(std::move(follow_up)); });
    return Delivery::QueuedBehind;
  }
  if (turn.retiring || !line || !turn::process::write_to(*locked_input, *line)) {
    forget(*this, follow_up.id);
    return Delivery::NotDelivered;
  }
  turn.idle->store(false);
  turn.steered->with([&](auto& list) { list.push_back(std::move(follow_up)); });
  return Delivery::SentToIdle;
}

Result<bool> Runner::enqueue(std::string_view thread_id, FollowUp follow_up) {
  auto locked_turns = turns.lock();
  auto it = locked_turns->find(thread_id);
  if (it == locked_turns->end() || it->second.idle->load()) return false;
  auto locked_queued = it->second.queued->lock();
  if (!locked_queued->empty()) return fail(std::string(messages::queue::kOneQueued));
  steering.with([&](auto& ids) { ids.emplace(follow_up.id); });
  locked_queued->push_back(std::move(follow_up));
  return true;
}

bool Runner::is_queued(std::string_view thread_id, std::string_view message_id) {
  auto locked_turns = turns.lock();
  auto it = locked_turns->find(thread_id);
  if (it == locked_turns->end()) return false;
  return it->second.queued->with([&](auto& list) {
    return std::any_of(list.begin(), list.end(), [&](const FollowUp& f) { return f.id == message_id; });
  });
}

bool Runner::edit_queued(std::string_view thread_id, FollowUp follow_up) {
  auto locked_turns = turns.lock();
  auto it = locked_turns->find(thread_id);
  if (it == locked_turns->end()) return false;
  return it->second.queued->with([&](auto& list) {
    auto f = std::find_if(list.begin(), list.end(), [&](const FollowUp& q) { return q.id == follow_up.id; });
    if (f == list.end()) return false;
    f->text = std::move(follow_up.text);
    f->attachments = std::move(follow_up.attachments);
    f->images = std::move(follow_up.images);
    return true;
  });
}

bool Runner::promote_queued(std::string_view thread_id, std::string_view message_id,
                            std::optional<std::string> session, const std::vector<std::string>& subagents) {
  background_subagents(thread_id, subagents);
  auto locked_turns = turns.lock();
  auto it = locked_turns->find(thread_id);
  if (it == locked_turns->end()) return false;
  RunningTurn& turn = it->second;
  auto locked_queued = turn.queued->lock();
  auto& list = *locked_queued;
  auto at = std::find_if(list.begin(), list.end(), [&](const FollowUp& f) { return f.id == message_id; });
  if (at == list.end() || turn.stop_requested->load()) return false;
  auto position = at - list.begin();
  FollowUp follow_up = std::move(*at);
  list.erase(at);
  auto line = steering_line(turn, follow_up, session);
  auto locked_input = turn.input->lock();
  if (line && turn::process::write_to(*locked_input, *line)) {
    turn.steered->with([&](auto& steered) { steered.push_back(std::move(follow_up)); });
    return true;
  }
  list.insert(list.begin() + position, std::move(follow_up));
  return false;
}

bool Runner::withdraw(std::string_view thread_id, std::string_view message_id) {
  auto locked_turns = turns.lock();
  if (auto it = locked_turns->find(thread_id); it != locked_turns->end()) {
    bool removed = it->second.queued->with([&](auto& list) {
      auto at = std::find_if(list.begin(), list.end(), [&](const FollowUp& f) { return f.id == message_id; });
      if (at == list.end()) return false;
      list.erase(at);
      return true;
    });
    if (removed) {
      forget(*this, message_id);
      return true;
    }
  }
  return steering.with([&](auto& ids) { return !ids.contains(message_id); });
}

}  // namespace quorbelin::orchestration
