// The parser of Claude Code's stream-json output: one output line, already read as JSON, becomes
// the ordered items of the reply (text and thinking deltas, tool calls, plans, refusals, usage,
// background tasks, goal news, failures, the reply's end) and the lines to write back to the agent.
// A pure function of the line and two context strings: everything that spans lines lives in the
// output reader.
//
// Lines that carry a "parent_tool_use_id" come from a subagent (forwarded with
// --forward-subagent-text). They still report their tool results, tool calls and usage, but never
// the main reply's text, retries, compaction, result or session: a subagent's "result" or "init"
// line must not end, fail or re-key the reply it runs inside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"
#include "threads/messages.h"

namespace quorbelin::provider::claude::parse::stream {

// The items of one output line; `root` is the project folder, `message_id` the reply being written.
std::vector<parsed::Parsed> parse(const Json& value, std::string_view root, std::string_view message_id);

// The "text" members of the blocks that have a string one, joined without separator, trimmed.
std::string block_text(const Json& blocks);

// Appends the items of one "tool_use" block: its start (with edit line counts), the file it edits,
// and for "TodoWrite" the plan. `parent` is the subagent call it runs under, if any.
void claude_tool_use(const Json& block, std::string_view root, std::string_view message_id,
                     std::optional<std::string> parent, std::vector<parsed::Parsed>& out);

// The sentence shown for a result's "terminal_reason"; none for reasons that are no failure.
std::optional<std::string> terminal_error(std::string_view reason);

// A background task's status from the word of a "task_updated" patch, and of a "task_notification".
threads::messages::TaskStatus claude_task_status(std::string_view word);
threads::messages::TaskStatus claude_ended_status(std::string_view word);

}  // namespace quorbelin::provider::claude::parse::stream
