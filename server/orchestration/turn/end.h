// The end of a turn: what happens once an agent's output is over (the running entry goes, the
// follow-up messages the reply never took are held or sent, the turn-end snapshot is recorded and
// every reply message gets its final status), and the two steps the move to idle shares with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/turn/turn.h"
#include "plugins/types.h"
#include "threads/messages.h"

namespace quorbelin::orchestration {
class Runner;
}

namespace quorbelin::orchestration::turn::end {

using threads::messages::MessageStatus;

// How the reply ended, as the output reader saw it.
struct Ending {
  std::optional<std::string> error;       // only with status error
  std::optional<std::string> goal_clear;  // "/goal clear" or "Stop the current goal." for the agent
  bool stopped = false;                   // a stop was asked for
  bool session_lost = false;              // the resumed session was gone; false when stopped
  MessageStatus status = MessageStatus::Complete;
  bool operator==(const Ending&) const = default;
};

// The turn's own end: called once, by the output reader, after the process has ended and `ended`
// was set. `reply_ids` are the reply messages still open, oldest first (possibly none).
void finish(Turn turn, std::vector<std::string> reply_ids, Ending ending);

// Snapshots the project for the reply messages (against the checkpoint before the person's message
// that started them) and publishes turnRecorded for each; nothing for a thread without a project or
// without a checkpoint.
void record_turn(const Turn& turn, const std::vector<std::string>& reply_ids);

// Turns follow-up messages that never reached the agent back into queued messages of the thread
// (steer false, queued true) and publishes messageQueued for each. Nothing for no ids.
void hold_unanswered(const Turn& turn, const std::vector<std::string>& ids);

// Removes the ids from the runner's set of messages handed to a running turn: the agent took
// them, or they went out in another way.
void forget_waiting(Runner& runner, const std::vector<std::string>& ids);

// The message ids of follow-up messages, in order.
std::vector<std::string> message_ids(const std::vector<FollowUp>& list);

// Runs the plug-in hooks of `event` for the thread's turn on this thread and logs one warning per
// hook that failed; nothing reaches the person.
void plugin_hooks(const std::shared_ptr<EngineContext>& engine, plugins::types::HookEvent event, const std::string& thread_id,
                  const std::string& root, AgentKind kind, std::optional<MessageStatus> status);

// Writes the kind's program version to the agent log, once per kind and run of the application
// (never for the built-in agent); the program is asked on a thread of its own, so this returns at once.
void log_cli_version(AgentKind kind);

}  // namespace quorbelin::orchestration::turn::end
