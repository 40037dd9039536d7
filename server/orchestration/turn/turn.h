// The reply being read: the `Turn` that the thread reading an agent's output owns until the turn
// ends, with copies of everything the per-line parsers and the event publisher need, and the
// shared handles it holds together with the runner's entry for the same reply (runner.h).
//
// The handles are the same objects on both sides, so the output reader, the engine's operations
// and the turn's other threads see one state. The `ended` flag doubles as the turn's identity: code
// that holds a Turn recognises its own registry entry by comparing the two `ended` pointers, so a
// newer turn of the same thread is never taken for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent.h"
#include "base/json.h"
#include "base/locked.h"
#include "orchestration/changes/attribution.h"
#include "orchestration/engine_context.h"
#include "orchestration/messages/queue.h"
#include "orchestration/output/events/events.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/process.h"
#include "permissions/decide.h"
#include "plugins/agent_hooks.h"
#include "provider/turn_view.h"
#include "provider/types/types.h"
#include "threads/messages.h"
#include "threads/types.h"

namespace quorbelin::orchestration {

using messages::queue::FollowUp;
using provider::types::AgentKind;

using Flag = std::shared_ptr<std::atomic<bool>>;

inline Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Interrupts written to the agent and interrupts it has settled. An interrupt's number is the value
// of `requested` after its increment; its waiter is done once `settled` reaches that number.
struct Interrupts {
  std::atomic<uint64_t> requested{0};
  std::atomic<uint64_t> settled{0};  // set to `requested` by the output reader when the reply ended
};

// An approval or question of the turn that waits for the person.
struct PendingApproval {
  std::string message_id;  // the reply the approval belongs to
  std::string root;        // the turn's folder
  std::optional<permissions::decide::Target> target;  // absent for questions and plans
  // The agent's own request, from which its answer line is built; for a permission-hook request
  // an object whose "hook" member holds the approval id (answered through the hook waiters).
  Json request;
};

// The handles a running reply shares between its registry entry and its Turn.
struct TurnHandles {
  Flag stop_requested = new_flag();  // the person or the engine asked the reply to stop
  Flag ended = new_flag();           // the turn is over and the process gone
  Flag idle = new_flag();            // the process stays alive after its reply, waiting for input
  Flag closing = new_flag();         // the stop came from the engine closing, not from the person
  // The agent's mark (system/reaper.h): every process it starts carries it, so that stopping the
  // agent reaches them in whatever session or process group they moved to.
  std::string mark;
  std::shared_ptr<Interrupts> interrupts = std::make_shared<Interrupts>();
  // The agent's standard input; empty once input is closed.
  std::shared_ptr<turn::process::Input> input = std::make_shared<turn::process::Input>();
  std::shared_ptr<Locked<std::map<std::string, PendingApproval>>> approvals =
      std::make_shared<Locked<std::map<std::string, PendingApproval>>>();
  // The agent program's own id of its current turn, when its protocol has one.
  std::shared_ptr<Locked<std::optional<std::string>>> agent_turn_id =
      std::make_shared<Locked<std::optional<std::string>>>();
  // Messages written into the running reply that the agent has not taken up yet.
  std::shared_ptr<turn::process::Steered> steered = std::make_shared<turn::process::Steered>();
  // Messages waiting to be sent when the turn ends.
  std::shared_ptr<Locked<std::vector<FollowUp>>> queued = std::make_shared<Locked<std::vector<FollowUp>>>();
  // For each subagent the interface can stop, the agent program's own task id.
  std::shared_ptr<Locked<std::map<std::string, std::string>>> subagent_tasks =
      std::make_shared<Locked<std::map<std::string, std::string>>>();
  // Requests written to the agent whose acknowledgement someone waits for.
  std::shared_ptr<Locked<std::map<std::string, std::promise<void>>>> ack_waiters =
      std::make_shared<Locked<std::map<std::string, std::promise<void>>>>();
  // Which tool calls of the turn changed which files.
  // (The record keeps its own lock: see Attribution::lock.)
  std::shared_ptr<changes::attribution::Attribution> attribution = changes::attribution::Attribution::shared({});
};

// The reply being read. Built when the turn starts and moved into the output reader's thread.
struct Turn : TurnHandles {
  std::string thread_id;
  std::string message_id;  // the assistant message that receives the reply (replaced per segment)
  std::string root;        // the folder the agent runs in
  std::string prompt;      // the text given to the agent for this turn
  // The prompt without a carried-over transcript: what a re-run in a new session is given, so that
  // skills and summoned agents are not applied a second time.
  std::string prepared_text;
  std::vector<threads::messages::Attachment> attachments;
  std::vector<provider::spec::Image> images;
  std::vector<permissions::decide::Guarded> guarded;
  std::vector<agents::Agent> agents;
  std::vector<plugins::agent_hooks::AgentHook> hooks;
  std::optional<std::string> scope;  // the systemd scope unit the process runs in
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> vision_model;
  std::optional<std::string> effort;
  std::optional<std::string> instructions;
  std::optional<std::string> skills_dir;
  uint64_t compact_window = 0;
  bool plan_mode = false;
  threads::types::AccessMode access_mode = threads::types::AccessMode::Supervised;
  AgentKind kind = AgentKind::Claude;
  uint32_t opencode_major = 1;  // read when the turn started (provider::turn::major_version)
  // The engine the turn runs in; held, so that it outlives the turn's threads.
  std::shared_ptr<EngineContext> engine;

  // The view of this turn that the providers read; borrows from the turn, copies nothing.
  provider::spec::TurnSpec spec() const;

  // Feeds tool and background-task events into the attribution record, then stores, logs and emits
  // the event (output/stream.h); the files a finished call is found to have changed follow as
  // fileTouched events.
  void publish(output::events::AgentEvent event) const;
  // Opens the next reply message of the same agent process: stores the pending thinking and text,
  // adds a new empty reply message (published as messageStarted) and makes it the current one.
  void next_segment(output::stream::StreamBuffers& buffers);

  // Writes the event's chat-log line and hands it to the interface; stores nothing.
  void emit(output::events::AgentEvent event) const;
  // A streamed piece of reply text: pending thinking is stored first, then the piece is collected
  // and emitted.
  void stream_text(output::events::AgentEvent event, output::stream::StreamBuffers& buffers) const;
  // A streamed piece of thinking: pending text is stored first, then the piece is collected and
  // emitted.
  void stream_thinking(output::events::AgentEvent event, output::stream::StreamBuffers& buffers) const;
  // Stores the collected text as one piece of the current reply message, without a log line or
  // an emission (the interface has it from the streamed pieces).
  void save_only_text(output::stream::StreamBuffers& buffers) const;
  // Stores the collected thinking as one block with its start and end time.
  void save_thinking(output::stream::StreamBuffers& buffers) const;
};

}  // namespace quorbelin::orchestration
