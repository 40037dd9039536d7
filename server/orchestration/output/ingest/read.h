// The output reader: the thread that reads one agent process's standard output from its spawn to
// its end. Each line is logged, read as JSON, routed to a subagent's child chat when it belongs to
// one, handed to the agent kind's parser, and every parsed item is applied to the turn in order:
// streamed text and thinking, stored events, the session id, usage, approvals, steering, background
// tasks, goals and the end of each reply. When the output ends, the turn is settled and handed to
// the runner's end of a turn.
//
//   std::thread([=] { ingest::read::ingest(std::move(turn), std::move(child), std::move(out), std::move(tail)); });
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "orchestration/goal/run.h"
#include "orchestration/output/events/events.h"
#include "orchestration/output/stream.h"
#include "orchestration/tasks/subagents.h"
#include "orchestration/turn/process.h"
#include "orchestration/turn/turn.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"
#include "system/process.h"

namespace quorbelin::orchestration::output::ingest::read {

using provider::parsed::Parsed;
using tasks::subagents::SubagentThread;

// The items of one output line: the agent kind's parser (provider::turn::parse_line) unless a test
// gives its own.
using Parser = std::function<std::vector<Parsed>(AgentKind kind, const Json& line, const provider::spec::TurnSpec& spec,
                                                 std::string_view message_id)>;

// Fixed in the product; tests shorten the waits and give their own parser.
struct Options {
  std::chrono::milliseconds kill_grace = turn::process::kKillGrace;  // SIGTERM to SIGKILL of a stuck agent
  std::chrono::milliseconds keep_open = goal::run::kKeepOpen;        // a Codex goal's input after a reply
  Parser parse;                                                       // empty: the agent kind's parser
};

// Reads the agent's output to its end, then ends the turn. `child` leads its own process group;
// `output` is its standard output; `tail` yields its standard error's last text once that ends.
void ingest(Turn turn, system::process::Child child, system::process::Fd output, std::future<std::string> tail,
            Options options = {});

// Publishes one event of the running reply: stores the pending thinking and text first, and a
// finished subagent call completes its child chat.
void publish_event(const Turn& turn, std::map<std::string, SubagentThread, std::less<>>& subagents,
                   stream::StreamBuffers& buffers, events::AgentEvent event);

// Publishes a subagent's events into its child chat, in order; text after earlier text starts a new
// paragraph.
void publish_child(EngineContext& engine, SubagentThread& child, std::vector<events::AgentEvent> events);

}  // namespace quorbelin::orchestration::output::ingest::read
