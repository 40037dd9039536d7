#include "orchestration/approvals/answer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "logging/core/log.h"
#include "orchestration/engine_context.h"
#include "orchestration/turn/process.h"
#include "persistence/store.h"
#include "provider/turn.h"
#include "skills/skills.h"

namespace quorbelin::orchestration::approvals::answer {

namespace {

constexpr std::string_view kTarget = "quorbelin_server::orchestration::approvals::answer";
constexpr std::string_view kAlreadyAnswered = "This request was already answered";
constexpr std::string_view kNotWaiting = "This request is no longer waiting for an answer";

using output::events::ApprovalResolved;
using threads::messages::Approval;
using threads::messages::ApprovalStatus;
using threads::messages::Role;

permissions::decide::Verdict verdict(EngineContext& engine, const ThreadFacts& facts, std::string_view root,
                                     const Target& target) {
  settings::Settings settings = engine.settings();
  return permissions::decide::answer(settings.permissions, facts.project_id, root, target,
                                     skills::folders(settings));
}

// The first card with this id in the thread's messages, in order.
Approval* find_card(threads::types::Thread& thread, std::string_view approval_id, std::string* message_id) {
  for (auto& message : thread.messages)
    for (const auto& card : message->approvals)
      if (card.id == approval_id) {
        if (message_id) *message_id = message->id;
        for (auto& each : message.mut().approvals)
          if (each.id == approval_id) return &each;
      }
  return nullptr;
}

}  // namespace

ThreadFacts thread_facts(EngineContext& engine, std::string_view thread_id) {
  return engine.store
      .with_thread(thread_id,
                   [](const threads::types::Thread& t) {
                     return ThreadFacts{true, t.project_id, t.access_mode == threads::types::AccessMode::FullAccess};
                   })
      .value_or(ThreadFacts{});
}

std::optional<std::pair<RuleRef, bool>> decide(EngineContext& engine, std::string_view thread_id, std::string_view root,
                                               const Target& target) {
  auto decided = verdict(engine, thread_facts(engine, thread_id), root, target);
  if (const auto* d = decided.decided()) return std::pair{d->rule, d->allowed};
  return std::nullopt;
}

Unasked unasked(EngineContext& engine, const ThreadFacts& facts, std::string_view root, const Target& target, bool ask) {
  auto decided = verdict(engine, facts, root, target);
  if (const auto* d = decided.decided()) {
    if (d->allowed) return {Unasked::Pass{}};
    return {Unasked::Refuse{d->rule}};
  }
  if (decided.is_ask() && ask) return {Unasked::Ask{}};
  return {Unasked::Pass{}};
}

Unasked unasked(EngineContext& engine, std::string_view thread_id, std::string_view root, const Target& target, bool ask) {
  return unasked(engine, thread_facts(engine, thread_id), root, target, ask);
}

std::optional<std::string> last_reply(EngineContext& engine, std::string_view thread_id) {
  auto last_assistant = [](const threads::types::Thread& t) -> std::optional<std::string> {
    for (auto it = t.messages.rbegin(); it != t.messages.rend(); ++it)
      if ((*it)->role == Role::Assistant) return (*it)->id;
    return std::nullopt;
  };
  // The list's messages of a thread whose conversation the store let go always include its last
  // message and a streaming reply, which is where a running turn's cards go; only when they show
  // no reply is the whole conversation read.
  auto found = engine.store.with_thread(thread_id, last_assistant);
  if (!found) return std::nullopt;
  if (*found) return *found;
  auto thread = engine.store.thread(thread_id);
  return thread ? last_assistant(*thread) : std::nullopt;
}

std::optional<std::string> answer_message(const threads::messages::Question& question,
                                          const threads::messages::Answers& answers) {
  auto it = answers.find(question.id);
  if (it == answers.end()) return std::nullopt;
  std::string labels = fmt::format("{}", fmt::join(it->second, ", "));
  if (labels.empty()) return std::nullopt;
  return fmt::format("My answer to “{}”: {}", unicode::trim(question.question), labels);
}

Status answer_in_new_turn(EngineContext& engine, std::string_view thread_id, const ApprovalAnswer& answer, bool auto_) {
  auto& store = engine.store;
  auto thread = store.thread(thread_id);
  if (!thread) return fail(std::string(kAlreadyAnswered));
  std::optional<Approval> card;
  std::string message_id;
  for (const auto& message : thread->messages) {
    for (const auto& each : message->approvals)
      if (each.id == answer.approval_id && each.status == ApprovalStatus::Pending) {
        card = each;
        message_id = message->id;
        break;
      }
    if (card) break;
  }
  if (!card) return fail(std::string(kAlreadyAnswered));

  // The card is marked before anything is sent: it is what tells a second answer that this one was
  // given, so a send that fails later can be answered again without the answers going out twice.
  bool taken = false;
  TRY(store.update_thread(thread_id, [&](threads::types::Thread& t) {
    Approval* stored = find_card(t, answer.approval_id, nullptr);
    if (!stored || stored->status != ApprovalStatus::Pending) return;
    stored->status = answer.allow ? ApprovalStatus::Allowed : ApprovalStatus::Denied;
    stored->answers = answer.answers;
    stored->rule = answer.rule;
    stored->auto_ = auto_;
    taken = true;
  }));
  if (!taken) return fail(std::string(kAlreadyAnswered));

  if (answer.allow) {
    std::vector<std::string> lines;
    for (const auto& question : card->questions)
      if (auto line = answer_message(question, answer.answers)) lines.push_back(std::move(*line));
    std::string text = fmt::format("{}", fmt::join(lines, "\n"));
    if (!text.empty()) {
      auto sent = engine.calls.send_message(thread_id, std::move(text), {}, false);
      if (!sent) {
        auto restored = store.update_thread(thread_id, [&](threads::types::Thread& t) {
          if (Approval* stored = find_card(t, answer.approval_id, nullptr)) *stored = *card;
        });
        if (!restored) log_warning(kTarget, "could not put an answered card back to pending: {}", restored.error());
        return fail(std::move(sent.error()));
      }
    }
  }
  // Stored above already: the event only goes to the chat log and the interface.
  engine.emit({std::string(thread_id), ApprovalResolved{message_id, answer.approval_id, answer.allow, answer.answers,
                                                        answer.rule, auto_}});
  return {};
}

}  // namespace quorbelin::orchestration::approvals::answer

namespace quorbelin::orchestration {

using approvals::answer::kNotWaiting;

Status Runner::resolve(EngineContext& engine, std::string_view thread_id, const ApprovalAnswer& answer, bool auto_) {
  std::optional<PendingApproval> entry;
  bool hook = false;
  AgentKind kind = AgentKind::Claude;
  uint32_t opencode_major = 1;
  std::shared_ptr<turn::process::Input> input;
  std::shared_ptr<Locked<std::map<std::string, PendingApproval>>> pending;
  {
    auto locked_turns = turns.lock();
    if (auto it = locked_turns->find(thread_id); it != locked_turns->end()) {
      RunningTurn& running = it->second;
      pending = running.approvals;
      auto locked_pending = pending->lock();
      if (auto found = locked_pending->find(answer.approval_id); found != locked_pending->end()) {
        hook = found->second.request.is_object() && found->second.request.contains("hook");
        // A permission-hook request's entry goes only with its waiter: the request may be giving
        // up at this moment, and then it is the one that settles the card.
        if (hook) {
          entry = found->second;
        } else {
          entry = std::move(found->second);
          locked_pending->erase(found);
        }
        kind = running.kind;
        opencode_major = running.opencode_major;
        input = running.input;
      }
    }
  }
  if (!entry) {
    if (given_up.with([&](auto& ids) { return ids.contains(answer.approval_id); })) return fail(std::string(kNotWaiting));
    return approvals::answer::answer_in_new_turn(engine, thread_id, answer, auto_);
  }

  if (hook) {
    bool delivered = false;
    hook_waiters.with([&](auto& waiters) {
      auto it = waiters.find(answer.approval_id);
      if (it == waiters.end()) return;
      (void)it->second.send(answer.allow);  // false when already settled: the waiting request has its answer
      waiters.erase(it);
      delivered = true;
    });
    // Its request gave up (the turn stopped) and was refused: the card says denied already.
    if (!delivered) return fail(std::string(kNotWaiting));
    pending->with([&](auto& map) {
      if (auto it = map.find(answer.approval_id); it != map.end()) map.erase(it);
    });
  } else if (auto line = provider::turn::approval_reply(kind, opencode_major, entry->request, answer.allow,
                                                        answer.answers)) {
    turn::process::write_line(*input, *line);
  }
  // The publish stores the answer on the card; a failed store write is logged there.
  (void)engine.publish(thread_id, output::events::ApprovalResolved{entry->message_id, answer.approval_id, answer.allow,
                                                           answer.answers, answer.rule, auto_});
  return {};
}

void Runner::apply_rules(EngineContext& engine) {
  struct Pending {
    std::string thread_id;
    std::string approval_id;
    permissions::decide::Target target;
    std::string root;
  };
  std::vector<Pending> collected;
  {
    auto locked_turns = turns.lock();
    for (auto& [thread_id, running] : *locked_turns) {
      auto locked_approvals = running.approvals->lock();
      for (const auto& [id, entry] : *locked_approvals)
        if (entry.target) collected.push_back({thread_id, id, *entry.target, entry.root});
    }
  }
  for (const auto& each : collected) {
    auto decided = approvals::answer::decide(engine, each.thread_id, each.root, each.target);
    // A request that names nothing it would touch stays the person's, unless a rule denies it.
    if (!decided || (each.target.resources.empty() && decided->second)) continue;
    // A card answered meanwhile, or a request that gave up, is simply left as it is.
    (void)resolve(engine, each.thread_id, {each.approval_id, decided->second, {}, decided->first}, true);
  }
}

}  // namespace quorbelin::orchestration
