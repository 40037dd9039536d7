// What one line of an agent's output becomes: an ordered list of `Parsed` items, the one
// vocabulary every agent back-end's parser speaks to the turn's output reader. An item is either
// an event for the interface or one of the control items the reader acts on. The list is handled
// strictly in order, so a parser that yields two items for one line may rely on it.
//
// Beside the items stand the helpers every parser builds the common events with.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "orchestration/output/events/events.h"
#include "permissions/decide.h"
#include "provider/types/types.h"
#include "threads/messages.h"
#include "threads/types.h"
#include "usage/types.h"

namespace quorbelin::provider::parsed {

using orchestration::output::events::AgentEvent;
using permissions::decide::Target;
using threads::messages::BackgroundTask;
using threads::messages::Question;
using threads::messages::SubAgent;
using threads::messages::TaskStatus;

// ---- background tasks and subagents ---------------------------------------------------------

struct TaskStarted {
  BackgroundTask task;  // carries the starting tool call, run id, kind, description and start time
  std::string task_id;
  bool top_level = false;  // not started by a subagent
  bool backgrounded = false;
  bool operator==(const TaskStarted&) const = default;
};

// Some attributes of a running task changed. The status is only ever running or waiting: an end is
// reported as a TaskUpdated without status followed by a TaskEnded.
struct TaskUpdated {
  std::string task_id;
  std::optional<std::string> description;
  bool backgrounded = false;
  std::optional<TaskStatus> status;
  bool operator==(const TaskUpdated&) const = default;
};

struct TaskProgress {
  std::string task_id;
  std::string summary;
  bool operator==(const TaskProgress&) const = default;
};

struct TaskEnded {
  std::string task_id;
  std::optional<std::string> summary;
  std::optional<std::string> output_file;
  TaskStatus status = TaskStatus::Done;  // done, failed or stopped
  bool operator==(const TaskEnded&) const = default;
};

// Every task the agent still tracks; a task missing from it is over.
struct TasksCurrent {
  std::vector<std::string> task_ids;
  bool operator==(const TasksCurrent&) const = default;
};

using TaskEvent = std::variant<TaskStarted, TaskUpdated, TaskProgress, TaskEnded, TasksCurrent>;

// ---- goal changes ---------------------------------------------------------------------------

// The agent reports its whole goal state.
struct ReplaceGoal {
  threads::types::Goal goal;
  bool operator==(const ReplaceGoal&) const = default;
};
// An agent without goals of its own was given an objective; the goal becomes active with it.
struct NewObjective {
  std::string objective;
  std::optional<uint32_t> count;  // the checks the agent counted for it, when it says
  bool operator==(const NewObjective&) const = default;
};
// The agent's stop hook said the goal is not met yet: one more check.
struct HookFeedback {
  bool operator==(const HookFeedback&) const = default;
};
// The reply ended normally; the goal stays as it is.
struct ReplyEnded {
  bool operator==(const ReplyEnded&) const = default;
};
struct GoalCleared {
  bool operator==(const GoalCleared&) const = default;
};

using GoalUpdate = std::variant<ReplaceGoal, NewObjective, HookFeedback, ReplyEnded, GoalCleared>;

// ---- the items ------------------------------------------------------------------------------

// The token counts of one model request. Reports for one request id are summed by the reader.
struct Usage {
  std::string request_id;
  uint64_t input = 0;  // not served from the cache
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  uint64_t output = 0;
  uint64_t context = 0;  // what the conversation occupies of the context window
  bool main = true;      // made by the thread's own agent, not by a subagent
  bool operator==(const Usage&) const = default;
};

struct Parsed {
  // An event for the interface, published as it is.
  struct Event {
    AgentEvent event;
    bool operator==(const Event&) const = default;
  };
  // The agent's session id, kept for resuming.
  struct SessionId {
    std::string id;
    bool operator==(const SessionId&) const = default;
  };
  struct SlashCommands {
    std::vector<types::ProviderSlashCommand> commands;
    bool operator==(const SlashCommands&) const = default;
  };
  struct Task {
    TaskEvent event;
    bool operator==(const Task&) const = default;
  };
  // Plan-usage windows reported live; never empty.
  struct UsageLimits {
    std::vector<usage::types::UsageWindow> windows;
    bool operator==(const UsageLimits&) const = default;
  };
  using Usage = parsed::Usage;
  // The agent's current turn id, for steering and interrupting.
  struct TurnId {
    std::string id;
    bool operator==(const TurnId&) const = default;
  };
  struct Compacting {
    bool operator==(const Compacting&) const = default;
  };
  struct Compacted {
    std::optional<std::string> summary;
    bool operator==(const Compacted&) const = default;
  };
  struct Retrying {
    std::string reason;
    uint32_t attempt = 0;
    uint32_t max_attempts = 0;
    bool operator==(const Retrying&) const = default;
  };
  // An error that fails the turn.
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };
  // The session the turn tried to resume is gone.
  struct SessionLost {
    bool operator==(const SessionLost&) const = default;
  };
  // One complete line to write to the agent's input.
  struct Reply {
    std::string line;
    bool operator==(const Reply&) const = default;
  };
  // The built-in agent asks for a tool of a configured MCP server.
  struct McpCall {
    std::string server;
    std::string tool;
    Json request_id;
    Json arguments;
    bool operator==(const McpCall&) const = default;
  };
  // The agent asks permission for a tool call, or asks the person questions. The reply context is
  // what the producing back-end needs to answer; nothing else looks into it.
  struct ApprovalRequest {
    std::string title;
    std::string detail;
    std::vector<Question> questions;
    std::optional<Target> target;
    Json reply_context;
    bool operator==(const ApprovalRequest&) const = default;
  };
  // A request the permission rules may settle without asking: answered at once when they allow
  // it, otherwise asked as an ApprovalRequest without questions.
  struct UnaskedApproval {
    std::string title;
    std::string detail;
    Target target;
    Json reply_context;
    bool operator==(const UnaskedApproval&) const = default;
  };
  // The agent acknowledged one of the engine's control requests.
  struct ControlAck {
    std::string request_id;
    bool operator==(const ControlAck&) const = default;
  };
  // A message sent while the turn runs was taken up...
  struct Steered {
    bool operator==(const Steered&) const = default;
  };
  // ...or turned away, with the agent's reason.
  struct SteerRejected {
    std::string reason;
    bool operator==(const SteerRejected&) const = default;
  };
  struct Goal {
    GoalUpdate update;
    bool operator==(const Goal&) const = default;
  };
  // The agent finished one reply (Claude Code and Codex say so; other agents end their output).
  struct ReplyEnded {
    bool operator==(const ReplyEnded&) const = default;
  };
  // A content block of one model response starts streaming (Claude Code)...
  struct BlockStarted {
    std::string response_id;  // the model API's message id
    uint32_t index = 0;
    bool operator==(const BlockStarted&) const = default;
  };
  // ...and the response's blocks from this index on were abandoned: the stream broke off and the
  // agent asks again, so what they streamed is not part of the reply.
  struct BlocksAbandoned {
    std::string response_id;
    uint32_t from_index = 0;
    bool operator==(const BlocksAbandoned&) const = default;
  };

  using Value = std::variant<Event, SessionId, SlashCommands, Task, UsageLimits, Usage, TurnId, Compacting,
                             Compacted, Retrying, Failed, SessionLost, Reply, McpCall, ApprovalRequest,
                             UnaskedApproval, ControlAck, Steered, SteerRejected, Goal, ReplyEnded, BlockStarted,
                             BlocksAbandoned>;
  Value value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const Parsed&) const = default;
};

// ---- helpers ----------------------------------------------------------------------------------

// Tool output kept per event, in bytes.
inline constexpr size_t kToolOutputMax = 16384;
// Characters of a one-line summary.
inline constexpr size_t kOneLineMax = 120;

// The parts of a tool call known when it starts.
struct ToolStart {
  std::string id;
  std::string name;
  std::string summary;
  std::optional<SubAgent> subagent;
  std::optional<std::string> parent;  // the call a subagent's call runs under
};

Parsed text_delta(std::string_view message_id, std::string text);
// Streamed thinking: no start or end time.
Parsed thinking(std::string_view message_id, std::string text);
Parsed file_touched(std::string_view message_id, std::string path);
// A running tool call started now; no end, output, child thread or line counts.
Parsed tool_started(std::string_view message_id, ToolStart start);
// The output without trailing white space, cut to kToolOutputMax bytes at a character boundary;
// none when nothing is left.
Parsed tool_finished(std::string_view message_id, std::string tool_id, bool is_error, std::string_view output);

// The text on one line: its words joined by single spaces, at most kOneLineMax characters.
std::string one_line(std::string_view text);
// `path` relative to `root` when it lies inside it, "./" dropped; otherwise as given.
std::string relative(std::string_view root, std::string_view path);
// A one-line summary of a tool call's input: its command, skill, file, pattern, URL, description
// or query, the first that is a non-empty text.
std::string summarize(const Json& input, std::string_view root);
// (added, removed) lines of a Write, Edit or MultiEdit call; none for other tools or unusable input.
std::optional<std::pair<uint32_t, uint32_t>> edit_lines(std::string_view tool, const Json& input);

}  // namespace quorbelin::provider::parsed
