// The person's answers to approval and secret cards, handed to the turn runner and the waiting
// secret requests.
#include "orchestration/engine_context.h"
#include "orchestration/runner.h"
#include "secrets/ask.h"
#include "secrets/waiters.h"
#include "server.h"

namespace quorbelin {

Status Server::respond_approval(std::string_view thread_id, std::string_view approval_id, bool allow,
                                threads::messages::Answers answers, std::optional<permissions::types::RuleRef> rule) {
  return runner->resolve(*context, thread_id, {std::string(approval_id), allow, std::move(answers), std::move(rule)},
                         false);
}

Status Server::answer_secret(std::string_view thread_id, std::string_view approval_id,
                             std::optional<std::string> secret) {
  return secrets::answer_secret(*secret_waiters, thread_id, approval_id,
                                secret ? std::optional<std::string_view>(*secret) : std::nullopt);
}

secrets::Waiters& Server::secret_requests() { return *secret_waiters; }

}  // namespace quorbelin
