// Settling approvals: what the permission rules say about one request, and how an answer to an
// approval card reaches whoever waits for it (Runner::resolve, Runner::apply_rules in answer.cpp).
//
// Both roads of a guarded tool call end here: the permission hook (hooks.cpp) and the agent's own
// request in its output stream (output/ingest/approvals.cpp). Cards are published on the thread's
// reply and settled by approvalResolved; a card no running turn holds any more is answered on the
// stored thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"
#include "orchestration/runner.h"
#include "permissions/decide.h"
#include "threads/messages.h"

namespace quorbelin::orchestration::approvals::answer {

using permissions::decide::Target;
using permissions::types::RuleRef;

// What the rules say about a call that may go on without the person.
struct Unasked {
  struct Pass {  // the call goes on
    bool operator==(const Pass&) const = default;
  };
  struct Refuse {  // a deny rule or a deny default refuses it
    RuleRef rule;
    bool operator==(const Refuse&) const = default;
  };
  struct Ask {  // an ask rule covers it and the access mode lets ask rules ask
    bool operator==(const Ask&) const = default;
  };
  std::variant<Pass, Refuse, Ask> value;
  bool operator==(const Unasked&) const = default;
};

// The thread's facts a decision needs, read under the store's lock without copying the thread.
struct ThreadFacts {
  bool exists = false;
  std::optional<std::string> project_id;
  bool full_access = false;
};
ThreadFacts thread_facts(EngineContext& engine, std::string_view thread_id);

// The rule that settles the request and whether it allows it; none when the person is to be asked
// (an ask rule, or nothing settles it).
std::optional<std::pair<RuleRef, bool>> decide(EngineContext& engine, std::string_view thread_id, std::string_view root,
                                               const Target& target);
// The rules' word on a call that may go on without asking. `ask`: ask rules ask (any access mode but
// full access, and a thread that does not exist).
Unasked unasked(EngineContext& engine, std::string_view thread_id, std::string_view root, const Target& target, bool ask);
// `unasked` for facts already read.
Unasked unasked(EngineContext& engine, const ThreadFacts& facts, std::string_view root, const Target& target, bool ask);

// The id of the thread's last assistant message, which receives its cards; none without one.
std::optional<std::string> last_reply(EngineContext& engine, std::string_view thread_id);

// "My answer to “{question}”: {labels}" for an answered question; none when it has no answer or its
// labels join to nothing.
std::optional<std::string> answer_message(const threads::messages::Question& question,
                                          const threads::messages::Answers& answers);

// Answers a card that no running turn holds any more, on the stored thread: the card is marked
// first, then the answers to its questions (when allowed) are sent as a new message; a failed send
// puts the card back to pending and returns the send's sentence, so an answer is never sent twice.
Status answer_in_new_turn(EngineContext& engine, std::string_view thread_id, const ApprovalAnswer& answer, bool auto_);

// The refusal of a hook or secret request whose turn has ended or is stopping.
inline constexpr std::string_view kNotRunning = "This turn is no longer running";

}  // namespace quorbelin::orchestration::approvals::answer
