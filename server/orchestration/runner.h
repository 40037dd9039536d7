// The turn runner's registry: for every thread of the engine, the state of the agent process that
// works on it. Seven collections, each behind its own lock: the running turns (`turns`; an agent
// producing a reply or kept idle after one), the threads whose turn is starting, the follow-up
// messages handed to running turns, the stops asked for while a turn was starting, the
// permission-hook waiters, the one-shot grants and the background jobs; beside them the ids of the
// permission-hook approvals whose request gave up waiting, taken alone.
//
// Lock order: `turns` is the outermost lock. Under it a turn's own handles, `steering`, `grants`,
// `hook_waiters` or a turn's `approvals` may be taken; none of those is held while `turns` is
// taken; `hook_waiters`, `approvals` and `grants` are never held together. No runner lock is held
// while the store is called. The flags of a turn are atomics read without a lock.
//
// Stopping never removes a busy turn's entry: it marks the turn stop-requested and ends the
// process; the end of the turn removes the entry. Only retiring an idle agent removes it at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/locked.h"
#include "base/result.h"
#include "orchestration/tasks/jobs.h"
#include "orchestration/turn/turn.h"
#include "permissions/decide.h"
#include "plugins/turn_hooks.h"
#include "system/process.h"

namespace quorbelin::orchestration {

// Asked by a long wait whether its caller has given up.
using StopQuery = std::function<bool()>;

// The runner's entry for a thread whose agent process is alive, busy with a reply or idle after
// one. The handles are those of the reply's Turn.
struct RunningTurn : TurnHandles {
  std::string root;                  // the folder the agent runs in
  std::optional<std::string> scope;  // the systemd scope unit, stopped with the process
  uint32_t pid = 0;                  // leads its own process group, so also the group id
  AgentKind kind = AgentKind::Claude;
  uint32_t opencode_major = 1;  // the reply's, for its steering and answer lines
  // Set under the `turns` lock when the agent was to be retired while busy: once the reply has
  // ended no message is written into the kept process and the next message starts a new turn.
  bool retiring = false;
  // The turn's relay token from permissions::hook::env: held here so that it stops working when
  // this entry goes, together with the agent process it was given to.
  std::shared_ptr<const void> relay_token;
};

// The waits of stopping. Fixed in the product; tests shorten them.
struct StopDelays {
  std::chrono::milliseconds stop_line{300};        // between a stop line to the agent and the kill
  std::chrono::milliseconds kill_grace{5000};      // between SIGTERM and SIGKILL
  std::chrono::milliseconds interrupt_limit{5000}; // how long an interrupt may take to settle
  std::chrono::milliseconds exit_grace{2000};      // SIGTERM to SIGKILL at application exit
  std::chrono::milliseconds poll{50};              // how often the waits look again
  // How long moving a reply's subagents to the background waits for their acknowledgements.
  std::chrono::milliseconds ack_wait{5000};
};

// The lines that ask an agent to stop, from its provider's input builders; none where the
// provider has none.
struct StopLines {
  // Interrupts the running reply of a Claude Code or Codex agent (Codex needs both of its ids).
  std::function<std::optional<std::string>(AgentKind kind, std::optional<std::string_view> conversation,
                                           std::optional<std::string_view> agent_turn)>
      interrupt;
  // Pauses the active goal of a Codex conversation, so that it is not continued after a stop.
  std::function<std::optional<std::string>(std::string_view conversation)> goal_pause;
  // Subagents of a Claude Code reply: stops the agent's background task or subagent with this task
  // id; moves the subagent of a tool call to the background, under the given request id.
  std::function<std::optional<std::string>(std::string_view task_id)> stop_task;
  std::function<std::optional<std::string>(std::string_view tool_use_id, std::string_view request_id)>
      background_task;

  // The providers' own builders.
  static StopLines providers();
};

// ---- starting and ending turns (orchestration/turn/start_turn.cpp, turn/end.cpp) ------------------

// What a start is handed: the person's message, already stored in the thread.
struct TurnRequest {
  std::string thread_id;
  std::string text;
  std::vector<threads::messages::Attachment> attachments;
  std::vector<provider::spec::Image> images;
  // The text was prepared by an earlier start (skill invocation and summoned agents applied) and
  // goes to the agent as it is: the re-run of a turn whose agent lost its session.
  bool prepared = false;
};

// What a turn calls on the outside, fixed in the product; tests shorten the idle watchdog, give
// their own output reader and record the plug-in hooks.
struct TurnServices {
  std::chrono::milliseconds watch_tick{60'000};     // how often the idle watchdog looks
  std::chrono::milliseconds idle_limit{1'800'000};  // how long an agent may stay idle
  // Reads the agent's output to its end, then ends the turn; empty: the output reader.
  std::function<void(Turn, system::process::Child, system::process::Fd, std::future<std::string>)> read_output;
  // Runs the plug-in hooks of one turn event.
  plugins::turn_hooks::HookRunner run_hooks = plugins::turn_hooks::run_hooks;
};

class Runner;

// The person's or the rules' answer to one approval card.
struct ApprovalAnswer {
  std::string approval_id;
  bool allow = false;
  threads::messages::Answers answers;  // question id to the chosen labels; empty for a permission
  std::optional<permissions::types::RuleRef> rule;  // the rule the answer cites, copied into the card
};

// Makes starting a turn exclusive per thread: exists from the moment a start claims the thread
// until the start returns. Its end removes the claim and any stop asked for meanwhile.
class Starting {
 public:
  // "This chat is still starting its turn; send again in a moment" while another start holds it.
  static Result<Starting> claim(Runner& runner, std::string thread_id);
  Starting(Starting&& other) noexcept : thread_id(std::move(other.thread_id)), runner(std::exchange(other.runner, nullptr)) {}
  Starting& operator=(Starting&&) = delete;
  ~Starting();

  std::string thread_id;
  Runner* runner;

 private:
  Starting(std::string id, Runner& r) : thread_id(std::move(id)), runner(&r) {}
};

// The idle watchdog's state, moved into its thread.
struct Watched {
  std::string thread_id;
  std::shared_ptr<EngineContext> engine;
  Flag ended;
  Flag idle;
};

class Runner {
 public:
  explicit Runner(StopDelays delays = {}, StopLines lines = StopLines::providers())
      : delays(delays), lines(std::move(lines)) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // ---- the registry -----------------------------------------------------------------------------

  // Enters the thread's running turn for the process just spawned (`child`, which leads its own
  // process group). An agent of the thread kept idle is retired first. A thread whose agent is
  // still busy with a reply keeps it: the start fails with a sentence, and `child` is killed and
  // reaped, so no agent runs without an entry.
  Status register_turn(const std::string& thread_id, RunningTurn entry, system::process::Child& child);

  // True when the thread has an entry whose agent is not idle.
  bool is_running(std::string_view thread_id);
  // True while a start holds the thread.
  bool is_starting(std::string_view thread_id);
  // The threads whose agent is producing a reply (idle agents left out).
  std::vector<std::string> running();
  // For every entry whose agent is not idle, its thread and attribution.
  std::vector<std::pair<std::string, std::shared_ptr<changes::attribution::Attribution>>> attributions();

  // ---- starting a turn (orchestration/turn/start_turn.cpp) ----------------------------------------

  // Starts an agent process for the thread's message: returns once the process runs and its
  // reader, standard-error and watchdog threads are started; the reply comes through the reader.
  // Fails with a sentence for the person, leaving no reply message and no process.
  Status start_turn(const std::shared_ptr<EngineContext>& engine, TurnRequest request);
  TurnServices services;

  // ---- stopping ---------------------------------------------------------------------------------

  // Stops the thread's turn hard: writes `line` first when given (and waits the stop-line delay
  // when it was written), then terminates the process group and stops its scope. Without an entry,
  // a stop is left for a start in progress.
  void cancel(std::string_view thread_id, std::optional<std::string> line = std::nullopt);
  // Asks the agent to interrupt its reply and terminates it only when the interrupt is not settled
  // in time; falls back to `cancel` (with `line`) for idle agents and kinds without an interrupt.
  // `conversation` is the agent's own id of the thread's conversation, when known.
  void interrupt(std::string_view thread_id, std::optional<std::string> conversation,
                 std::optional<std::string> line = std::nullopt);
  // Leaves a stop for the thread's start when one is in progress; nothing otherwise.
  void stop_when_started(std::string_view thread_id);
  // Ends the thread's agent when it is idle (at once, removing its entry); marks a busy one
  // `retiring`. Nothing without an entry.
  void retire_idle(std::string_view thread_id);
  // retire_idle for every entry.
  void retire_all_idle();
  // Marks every entry stop-requested, sends SIGTERM to every group, waits up to the exit grace for
  // them to end and sends SIGKILL to those still alive. Blocks its caller that long.
  void stop_all();

  // ---- subagents and background commands of a reply ----------------------------------------------

  // Stops what the tool call started in the thread: its background job, else (Claude Code) its
  // subagent or background task, whose end then arrives in the agent's output. Otherwise one of
  // "This command has already finished", "This turn is no longer running", "This turn no longer
  // accepts input", "This subagent can't be stopped".
  Status stop_subagent(std::string_view thread_id, std::string_view tool_id);
  // Before a message is steered into a running Claude Code reply: asks the agent to move the
  // subagents of these tool calls to the background, then waits for its acknowledgements, at most
  // `ack_wait` after the last request. Does nothing for other kinds and stopped turns.
  void background_subagents(std::string_view thread_id, const std::vector<std::string>& tool_ids);

  // ---- follow-up messages: steering and the queue (orchestration/messages/queue.cpp) -------------
  // Each holds `turns` from its look-up of the thread's entry to its end; none calls the store.

  // Hands a message to the thread's agent process: written into the running reply, queued behind
  // it (the reply was asked to stop, or its agent cannot take a line now), written to the agent
  // kept idle, or not delivered (no process can take it; the caller starts a turn). `session` is
  // the thread's stored session id; the subagents of `subagents` are moved to the background first.
  messages::queue::Delivery steer(std::string_view thread_id, FollowUp follow_up,
                                  std::optional<std::string> session, const std::vector<std::string>& subagents);
  // Queues the message behind the running reply: true when queued, false when no reply runs (or
  // the agent is idle), kOneQueued when a message waits already.
  Result<bool> enqueue(std::string_view thread_id, FollowUp follow_up);
  // True when the running turn's queued list holds the message.
  bool is_queued(std::string_view thread_id, std::string_view message_id);
  // Gives the queued follow-up with the same id the new text, attachments and images; false when
  // the turn or the follow-up is gone.
  bool edit_queued(std::string_view thread_id, FollowUp follow_up);
  // Writes a queued message into the running reply now; false (the message stays where it was)
  // when it is not queued, the reply was asked to stop or its agent takes no line now.
  bool promote_queued(std::string_view thread_id, std::string_view message_id, std::optional<std::string> session,
                      const std::vector<std::string>& subagents);
  // Takes a queued message back. True also when the runner never had it; false once the message
  // was handed to the agent.
  bool withdraw(std::string_view thread_id, std::string_view message_id);

  // ---- around the delivery of a message (orchestration/runner.cpp) -------------------------

  // Settles the working tree's current changes into the idle agent's attribution, so that what
  // the person changed between replies is not taken for the agent's next work.
  void rebase_idle(std::string_view thread_id);
  // Hands a compaction window to the thread's running built-in-agent turn; ignored otherwise.
  void set_compact_window(std::string_view thread_id, std::optional<uint64_t> window);

  // ---- approvals, permission-hook requests and secret requests (orchestration/approvals/) ---------

  // Answers one permission-hook request that reached the relay: {"deny": null} lets the call go on,
  // {"deny": reason} refuses it. Blocks while the person is asked, until the answer or the end of
  // the thread's turn.
  Json hook_request(EngineContext& engine, const Json& request);
  // Removes and reports the first one-shot grant of the thread that the request matches.
  bool take_grant(std::string_view thread_id, const permissions::decide::Target& request, std::string_view root);
  // Gives the answer to whoever waits for the approval (a permission-hook request, or the agent
  // through its own answer line), or, when no running turn holds it any more, to the stored card,
  // with answered questions sent on as a new message. `auto_`: the rules answered, not the person.
  Status resolve(EngineContext& engine, std::string_view thread_id, const ApprovalAnswer& answer, bool auto_);
  // Decides every pending approval of the running turns again with the stored rules.
  void apply_rules(EngineContext& engine);
  // Asks the person for a secret on behalf of the thread's "request_secret" tool call.
  Result<std::string> request_secret(EngineContext& engine, std::string_view thread_id, const Json& arguments,
                                     const StopQuery& stopped);
  // How often a waiting permission-hook or secret request looks at its turn. Tests shorten them.
  std::chrono::milliseconds hook_slice{1000};
  std::chrono::milliseconds secret_slice{500};
  std::chrono::milliseconds secret_grace{5000};  // for an answer already on its way

  // ---- the collections --------------------------------------------------------------------------

  Locked<std::map<std::string, RunningTurn, std::less<>>> turns;
  // Set under the `turns` lock by `stop_all`: an agent whose start is under way then is ended by
  // its own registration, which `stop_all` waits for.
  std::atomic<bool> closed{false};
  Locked<std::set<std::string, std::less<>>> starting;
  Locked<std::set<std::string, std::less<>>> steering;       // follow-up message ids
  Locked<std::set<std::string, std::less<>>> pending_stops;  // thread ids
  Locked<std::map<std::string, channel::Sender<bool>, std::less<>>> hook_waiters;
  Locked<std::map<std::string, std::vector<permissions::decide::Target>, std::less<>>> grants;
  // Permission-hook approvals whose request gave up waiting (its turn stopped or ended): an answer
  // to one of them is told that nobody waits for it any more.
  Locked<std::set<std::string, std::less<>>> given_up;
  tasks::jobs::Jobs jobs;

  const StopDelays delays;
  const StopLines lines;
};

}  // namespace quorbelin::orchestration
