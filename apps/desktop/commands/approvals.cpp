// The commands that answer what a running turn asks of the person: an approval or question card,
// and a secret card. Each hands its arguments to its engine operation and answers its sentence
// unchanged.
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_approvals(shell::Services& services, shell::CommandTable& table) {
  // On the event-loop thread: it hands the decision to its waiter or writes one line to the agent.
  // A missing or null "answers" is the empty map; "rule" is recorded on the card, never applied.
  add_engine_command(services, table, "respond_approval", Mode::Sync, [](Server& server, const Args& args) -> Answer {
    auto thread_id = TRY(args.get<std::string>("threadId"));
    auto approval_id = TRY(args.get<std::string>("approvalId"));
    auto allow = TRY(args.get<bool>("allow"));
    auto answers = TRY(args.get<std::optional<threads::messages::Answers>>("answers"));
    auto rule = TRY(args.get<std::optional<permissions::types::RuleRef>>("rule"));
    return reply(server.respond_approval(thread_id, approval_id, allow, std::move(answers).value_or(threads::messages::Answers{}),
                                         std::move(rule)));
  });
  // On the pool: saving the secret writes a file.
  add_engine_command(services, table, "answer_secret", Mode::Async,
                     engine_call(&Server::answer_secret, "threadId", "approvalId", "secret"));
}

}  // namespace quorbelin::desktop::commands
