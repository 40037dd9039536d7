// Secret requests: an agent's "request_secret" tool call, on the relay's connection thread. The
// person sees a private card in the chat; the agent gets only the path of the file that holds the
// value, or the note that nothing was saved.
#include <chrono>

#include "base/clock.h"
#include "base/uuid.h"
#include "orchestration/approvals/answer.h"
#include "orchestration/engine_context.h"
#include "orchestration/runner.h"
#include "secrets/ask.h"
#include "secrets/waiters.h"

namespace quorbelin::orchestration {

namespace {
using approvals::answer::kNotRunning;
}

Result<std::string> Runner::request_secret(EngineContext& engine, std::string_view thread_id, const Json& arguments,
                                           const StopQuery& stopped) {
  using secrets::SecretStatus;
  auto ask = TRY(secrets::SecretAsk::parse(arguments));
  // The card goes only into the thread whose turn asks, and only while that turn runs.
  Flag stop_requested, ended;
  {
    auto locked_turns = turns.lock();
    auto it = locked_turns->find(thread_id);
    if (it == locked_turns->end() || it->second.ended->load() || it->second.stop_requested->load())
      return fail(std::string(kNotRunning));
    stop_requested = it->second.stop_requested;
    ended = it->second.ended;
  }
  auto message_id = approvals::answer::last_reply(engine, thread_id);
  if (!message_id) return fail(std::string(kNotRunning));

  threads::messages::Approval card{.id = uuid::v4(),
                                   .title = ask.label,
                                   .detail = ask.reason,
                                   .secret = secrets::Secret{ask.placeholder, SecretStatus::Pending}};
  const std::string request_id = card.id;
  secrets::Waiters& waiters = engine.secrets;
  secrets::AnswerReceiver receiver = waiters.add(request_id, std::string(thread_id));
  (void)engine.publish(thread_id, output::events::ApprovalRequested{*message_id, std::move(card)});

  SecretStatus outcome = SecretStatus::Cancelled;
  std::optional<std::filesystem::path> file;
  auto take = [&](const secrets::Answer& answer) {
    outcome = answer ? SecretStatus::Saved : SecretStatus::Declined;
    file = answer;
  };
  const auto deadline = clock::now() + ask.timeout;
  for (;;) {
    auto got = receiver.recv_for(secret_slice);
    if (got) {
      take(*got);
      break;
    }
    if (got.error() == secrets::RecvError::Disconnected) break;  // cancelled
    bool gone = (stopped && stopped()) || stop_requested->load() || ended->load();
    if (!gone && clock::now() < deadline) continue;
    outcome = gone ? SecretStatus::Cancelled : SecretStatus::TimedOut;
    // Whoever removes the waiter decides: an answer that took it first is on its way.
    if (!waiters.remove(request_id))
      if (auto late = receiver.recv_for(secret_grace)) take(*late);
    break;
  }
  (void)engine.publish(thread_id, output::events::SecretResolved{*message_id, request_id, outcome});
  return secrets::tool_result(outcome, file);
}

}  // namespace quorbelin::orchestration
