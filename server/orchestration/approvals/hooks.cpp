// Permission-hook requests: the agent program's hook helper asks through the relay before a tool
// call, on the relay's connection thread, and waits here for the rules or the person.
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/channel.h"
#include "base/json_members.h"
#include "base/uuid.h"
#include "orchestration/approvals/answer.h"
#include "orchestration/engine_context.h"
#include "orchestration/runner.h"
#include "permissions/hook/hook.h"
#include "provider/parsed.h"

namespace quorbelin::orchestration {

namespace {

using permissions::hook::kUnreadable;
constexpr std::string_view kRuleRefuses = "A Quorbelin permission rule refuses this call. Do not try it again.";
constexpr std::string_view kDeclined = "The user declined this call. Do not try it again.";
using approvals::answer::kNotRunning;

Json refuse(std::string_view reason) { return Json{{"deny", reason}}; }
Json go_on() { return Json{{"deny", nullptr}}; }

}  // namespace

Json Runner::hook_request(EngineContext& engine, const Json& request) {
  using threads::messages::Approval;
  using threads::messages::ApprovalStatus;
  namespace answer = approvals::answer;
  if (!request.is_object()) return refuse(kUnreadable);

  // The turn the request speaks for. The call is judged in that turn's own folder: whatever folder
  // the request names, a process that learnt the turn's token could have written it. A thread
  // without a live turn is refused before anything is read, stored or shown.
  const std::string thread_id = json::text_or(request, "thread");
  std::string root;
  Flag stop_requested, ended;
  {
    auto locked_turns = turns.lock();
    auto it = locked_turns->find(thread_id);
    if (it == locked_turns->end() || it->second.ended->load() || it->second.stop_requested->load())
      return refuse(kNotRunning);
    root = it->second.root;
    stop_requested = it->second.stop_requested;
    ended = it->second.ended;
  }

  auto kind = json::parse_enum<permissions::types::PermissionKind>(json::text_or(request, "kind"));
  if (!kind) return refuse(kUnreadable);
  auto resources = request.find("resources");
  auto target = permissions::decide::Target::of_json(*kind, resources != request.end() ? *resources : Json());

  // Only the few fields the decision needs are read, under the store's lock: every guarded call of
  // every agent passes here, and most go on at once.
  answer::ThreadFacts facts = answer::thread_facts(engine, thread_id);
  answer::Unasked said = answer::unasked(engine, facts, root, target, !(facts.exists && facts.full_access));
  if (std::holds_alternative<answer::Unasked::Pass>(said.value)) return go_on();

  auto message_id = answer::last_reply(engine, thread_id);
  if (!message_id) return refuse(kNotRunning);
  Approval card{.id = uuid::v4(),
                .title = json::text_or(request, "title"),
                // The whole request, not a shortened line: the person answers for all of it.
                .detail = json::text_or(request, "detail"),
                .kind = *kind,
                .suggestions = permissions::decide::suggest(target, root)};

  if (auto* refused = std::get_if<answer::Unasked::Refuse>(&said.value)) {
    card.status = ApprovalStatus::Denied;
    card.rule = refused->rule;
    card.auto_ = true;
    (void)engine.publish(thread_id, output::events::ApprovalRequested{*message_id, std::move(card)});
    return refuse(kRuleRefuses);
  }

  channel::Sender<bool> answered;
  channel::Receiver<bool> answer_of;
  std::tie(answered, answer_of) = channel::one_shot<bool>();
  const std::string approval_id = card.id;
  {
    auto locked_turns = turns.lock();
    auto it = locked_turns->find(thread_id);
    if (it == locked_turns->end() || it->second.ended != ended) return refuse(kNotRunning);
    hook_waiters.with([&](auto& waiters) { waiters.insert_or_assign(approval_id, std::move(answered)); });
    it->second.approvals->with([&](auto& pending) {
      pending.insert_or_assign(approval_id,
                               PendingApproval{*message_id, root, target, Json{{"hook", approval_id}}});
    });
  }
  (void)engine.publish(thread_id, output::events::ApprovalRequested{*message_id, std::move(card)});

  auto settle = [&](bool allowed) {
    if (!allowed) return refuse(kDeclined);
    grants.with([&](auto& all) { all[thread_id].push_back(target); });
    return go_on();
  };
  // Looks at the turn once a slice: its stop and end are not told through the channel.
  for (;;) {
    auto got = answer_of.recv_for(hook_slice);
    if (got) return settle(*got);
    if (got.error() == channel::RecvError::Disconnected) break;  // the sending end went without an answer
    if (stop_requested->load() || ended->load()) break;
  }

  // Giving up. Whoever removes the waiter decides: an answer that took it first has sent its value.
  bool still_waiting = hook_waiters.with([&](auto& waiters) {
    auto it = waiters.find(approval_id);
    if (it == waiters.end()) return false;
    waiters.erase(it);
    return true;
  });
  if (!still_waiting)
    if (auto late = answer_of.recv_for(hook_slice)) return settle(*late);
  // The agent program is told no, so the card says so too, and a late answer learns that nobody
  // waits for it any more.
  given_up.with([&](auto& ids) { ids.insert(approval_id); });
  {
    auto locked_turns = turns.lock();
    if (auto it = locked_turns->find(thread_id); it != locked_turns->end() && it->second.ended == ended)
      it->second.approvals->with([&](auto& pending) {
        if (auto entry = pending.find(approval_id); entry != pending.end()) pending.erase(entry);
      });
  }
  (void)engine.publish(thread_id, output::events::ApprovalResolved{*message_id, approval_id, false, {}, std::nullopt, false});
  return refuse(kNotRunning);
}

bool Runner::take_grant(std::string_view thread_id, const permissions::decide::Target& request, std::string_view root) {
  return grants.with([&](auto& all) {
    auto it = all.find(thread_id);
    if (it == all.end()) return false;
    auto& list = it->second;
    for (auto grant = list.begin(); grant != list.end(); ++grant)
      if (permissions::decide::same_request(*grant, request, root)) {
        list.erase(grant);
        return true;
      }
    return false;
  });
}

}  // namespace quorbelin::orchestration
