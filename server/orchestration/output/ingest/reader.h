// The output reader's own state for one agent process, shared by its per-line steps (read.cpp) and
// its reply-end and end-of-output steps (reply_end.cpp). Owned by the reader thread alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orchestration/output/ingest/read.h"
#include "orchestration/output/usage.h"
#include "orchestration/tasks/background.h"
#include "orchestration/turn/stuck.h"
#include "provider/claude/parse/todos.h"
#include "threads/types.h"

namespace quorbelin::orchestration::output::ingest::read {

struct Reader {
  Turn turn;
  Options options;
  uint32_t pid = 0;

  std::vector<std::string> segments;  // the reply messages of this process, oldest first
  size_t completed = 0;               // leading segments already given their turnCompleted
  stream::StreamBuffers buffers;
  std::set<std::string, std::less<>> seen_labels;
  std::map<std::string, std::string, std::less<>> tool_messages;  // tool id → the message it started in
  std::map<std::string, SubagentThread, std::less<>> subagents;   // tool id → its child chat
  tasks::background::Background background;
  turn::stuck::Repeats repeats;
  std::vector<usage::Request> requests;
  provider::claude::parse::todos::TaskList task_list;
  std::optional<threads::types::Goal> goal;
  goal::run::Counter turns_started = std::make_shared<std::atomic<uint64_t>>(0);
  bool reply_ended = false;
  bool last_was_text = false;
  bool text_shown = false;
  bool fresh_segment = false;
  bool goal_keeps_input = false;
  bool goal_checking = false;
  bool session_lost = false;
  std::optional<std::string> stop_text;
  bool text_in_blocks = false;  // the agent's text items are whole blocks, each a paragraph
  // Codex: the paths of each file change announced by item/started, by item id, for the approval
  // that later asks for the change by its id alone.
  std::map<std::string, std::vector<std::string>, std::less<>> file_changes;
  // Claude Code: where the reply stood as each content block of the model response streaming now
  // began, by block index, so that the blocks of an attempt the agent abandons can be taken back.
  struct BlockMark {
    std::string message_id;
    threads::messages::ContentMark content;
    bool last_was_text = false;
    bool text_shown = false;
  };
  std::string response_id;
  std::map<uint32_t, BlockMark> block_marks;


  // Where this agent's log records come from; kept, as every line of output names it.
  const logging::Source& source();
  std::optional<logging::Source> log_source;
  void line(std::string raw);
  void note_file_change(const Json& value);  // Codex: keeps the paths of a file change by item id
  void item(Parsed item);
  void event(events::AgentEvent event);
  void goal_update(provider::parsed::GoalUpdate update);
  void publish(events::AgentEvent event);  // publish_event with this reader's state
  void save();                             // the pending thinking, then the pending text
  void complete_open_segments();           // turnCompleted complete for every open segment
  void open_segment();                     // a new reply message of the same process
  void mark_block(const std::string& response, uint32_t index);
  void take_back_blocks(const std::string& response, uint32_t from_index);

  // reply_end.cpp
  bool goal_lets_claude_idle() const;  // no goal, or one blocked or later
  void restart_check(const Json& line);
  void reply_end();
  void settle_check();
  void end_of_output(system::process::Child& child, std::future<std::string>& tail);
  // The goal's status once the output ended; the text the agent must be sent to drop its goal.
  std::optional<std::string> goal_end(threads::messages::MessageStatus final_status, bool cancelled);
};

// Settles the turn's file attribution on the project's changes now and publishes fileTouched into
// the current reply for every path it reports.
void publish_touched(const Turn& turn);

}  // namespace quorbelin::orchestration::output::ingest::read
