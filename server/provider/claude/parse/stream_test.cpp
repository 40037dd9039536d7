// Claude Code's output lines, one at a time, and the items each becomes; then the subagent
// events and the control requests.
#include "provider/claude/parse/stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provider/claude/parse/requests.h"
#include "provider/claude/parse/tasks.h"
#include "provider/test_items.h"

namespace quorbelin::provider::claude::parse::stream {
namespace {

using V = std::vector<std::string>;

// Runs one output line through parse() and turns each item into text, keeping the order. The reply
// id is fixed to "m" and the folder defaults to "/p", which is why the expected strings hold
// "messageId":"m" and why a path such as /p/src/a.c shows up as src/a.c.
V items_of(std::string_view line, std::string_view root = "/p") {
  V out;
  // The items have to own their text: under the range-for rules before C++23, the Json temporary
  // is destroyed before the loop body runs, while the returned vector lives on until the loop
  // ends. std::move is needed because `item` is an lvalue here.
  for (auto& item : parse(Json::parse(line), root, "m")) out.push_back(testing::describe(std::move(item)));
  return out;
}

// One row of a test table. An empty `items` is an expectation too: the line must yield nothing.
// `line` is a bare pointer, so it suits literals; a string built at run time would need an owner
// that outlives the row.
struct Case {
  const char* name;
  const char* line;
  V items;
};

// Compares whole vectors, so a missing, extra or reordered item fails the row. EXPECT_EQ does not
// stop the loop, so later rows still run, and the row's name and line are printed because a
// failure in any row reports this same source position.
void check(std::span<const Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(items_of(c.line), c.items) << c.name << "\n" << c.line;
}

// The reply that turns down ExitPlanMode, as describe() prints it. It has the request id "r7"
// built in, so a row that uses it must send that id. The comparison is textual: key order and
// spacing count as much as the values.
constexpr const char* kPlanDeny =
    R"(reply {"response":{"request_id":"r7","response":{"behavior":"deny","message":"The client captured your proposed plan. )"
    R"(Stop here and wait for the user's feedback or implementation request in a later turn."},"subtype":"success"},"type":"control_response"})";

// Builds the expected text of a "toolStarted" item for a running tool with no subagent and no
// parent; rows that need either one spell out the full text. The arguments go in without JSON
// escaping, so a quote or backslash must arrive already escaped.
std::string tool(std::string_view id, std::string_view name, std::string_view summary, std::string_view extra = "") {
  // `extra` lands inside the tool object, right after "endedAt", so it must bring its own leading
  // comma, as in `,"lines":{"added":2,"removed":1}`. Doubled braces are fmt's escape for a literal
  // brace; the last four print as the two that close the tool and the item.
  return fmt::format(R"({{"type":"toolStarted","messageId":"m","tool":{{"id":"{}","name":"{}","summary":"{}",)"
                     R"("status":"running","subagent":null,"parent":null,"startedAt":null,"endedAt":null{}}}}})",
                     id, name, summary, extra);
}

// Streamed deltas are the source of the main reply's text. An "end_turn" stop yields the goal
// check, while a "tool_use" stop yields nothing because the turn goes on after the tool. The last
// rows pin the choice by type: it is case-sensitive, and an unknown word, a non-string type or a
// non-object value gives no items instead of an error.
TEST(ClaudeStream, TextThinkingAndTheEndOfTheModelsTurn) {
  // Some rows leave out the event's own "type" and still expect an item, so the kind of delta is
  // decided by "delta.type" alone.
  const Case cases[] = {
      {"text delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}})",
       {R"({"type":"textDelta","messageId":"m","text":"Hi"})"}},
      {"empty text delta", R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":""}}})", {}},
      {"a subagent's delta",
       R"({"type":"stream_event","parent_tool_use_id":"toolu_1","event":{"delta":{"type":"text_delta","text":"x"}}})", {}},
      {"thinking delta", R"({"type":"stream_event","event":{"delta":{"type":"thinking_delta","thinking":"hm"}}})",
       {R"({"type":"thinking","messageId":"m","text":"hm"})"}},
      {"end of the model's turn",
       R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"end_turn"}}})", {"goal checking"}},
      {"tool use stop is no end",
       R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"tool_use"}}})", {}},
      {"type in other case", R"({"type":"User","message":{"content":[{"type":"tool_result","tool_use_id":"a"}]}})", {}},
      {"type too short", R"({"type":"usr"})", {}},
      {"type not a string", R"({"type":5})", {}},
      {"not an object", R"([1,2])", {}},
  };
  check(cases);
}

// A stream that broke off: Claude Code closes it with the blocks it abandons, then asks again.
TEST(ClaudeStream, BlocksAreMarkedAsTheyStartAndAnAbandonedAttemptIsNamed) {
  // "block msg_1 1" joins the line's "api_message_id" with the event's "index". The abandoned item
  // takes its values from the "abandoned_blocks" object, here block 0 onward; a "message_stop"
  // without that object yields nothing.
  const Case cases[] = {
      {"a block starts",
       R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}},)"
       R"("api_message_id":"msg_1"})",
       {"block msg_1 1"}},
      {"a stream closed with abandoned blocks",
       R"({"type":"stream_event","event":{"type":"message_stop"},"api_message_id":"msg_1",)"
       R"("abandoned_blocks":{"api_message_id":"msg_1","from_block_index":0}})",
       {"abandoned msg_1 from 0"}},
      {"a stream closed whole", R"({"type":"stream_event","event":{"type":"message_stop"},"api_message_id":"msg_2"})", {}},
      {"a subagent's block",
       R"({"type":"stream_event","parent_tool_use_id":"toolu_1","event":{"type":"content_block_start","index":0}})", {}},
  };
  check(cases);
}

// A complete assistant message repeats text that the deltas already delivered, so its text blocks
// are ignored; otherwise the reply would show it twice. Messages from the model "<synthetic>" that
// answer a goal command are the exception, and their text is emitted here.
TEST(ClaudeStream, AssistantMessages) {
  // A usage item lists input, cache read, cache creation and output tokens, then the sum of the
  // first three: 10, 5, 2, 7 and 10+5+2 = 17. Missing, fractional (1.5) and negative (-4) counts
  // read as 0, and without a message id there is no usage item. "sub" marks a subagent's usage,
  // whose refusal is not reported. The goal-set row needs the R"j( delimiter because its text
  // contains `)"`, which would end a plain raw string.
  const Case cases[] = {
      {"text blocks give no text (the deltas did)",
       R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Hello"}],)"
       R"("usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":7}}})",
       {"usage msg_1 10 5 2 7 17"}},
      {"two tool calls in block order, then usage",
       R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls  -la"}},)"
       R"({"type":"tool_use","id":"t2","name":"Grep","input":{"pattern":"x"}}],"usage":{"output_tokens":1.5}}})",
       {tool("t1", "Bash", "ls -la"), tool("t2", "Grep", "x"), "usage msg_2 0 0 0 0 0"}},
      {"usage without a message id",
       R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":3}}})", {}},
      {"a subagent's usage and tool call",
       R"({"type":"assistant","parent_tool_use_id":"task_1","message":{"id":"msg_3","model":"<synthetic>","stop_reason":"refusal",)"
       R"("content":[{"type":"tool_use","id":"t3","name":"Read","input":{"file_path":"/p/a.txt"}}],"usage":{"input_tokens":-4}}})",
       {fmt::format(R"({{"type":"toolStarted","messageId":"m","tool":{{"id":"t3","name":"Read","summary":"a.txt",)"
                    R"("status":"running","subagent":null,"parent":"task_1","startedAt":null,"endedAt":null}}}})"),
        "usage msg_3 0 0 0 0 0 sub"}},
      {"goal cleared answer",
       R"({"type":"assistant","message":{"id":"msg_4","model":"<synthetic>","content":[{"type":"text","text":"Goal cleared"}],)"
       R"("usage":{"input_tokens":1}}})",
       {R"({"type":"textDelta","messageId":"m","text":"Goal cleared"})", "goal cleared"}},
      {"goal set answer shown without attachments",
       R"j({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"Goal set: ship it\n\nAttached:\n- /a (file)"}]}})j",
       {R"({"type":"textDelta","messageId":"m","text":"Goal set: ship it"})", "goal objective [ship it] count=0"}},
      // The result line carries the same sentence as the reply's error; it is not reply text too.
      {"an API error's own message",
       R"({"type":"assistant","error":"unknown","is_api_error_message":true,"api_error_status":400,)"
       R"("message":{"id":"e1","model":"<synthetic>","content":[{"type":"text","text":"API Error: 400 Bad."}]}})",
       {}},
      {"refusal with details",
       R"({"type":"assistant","message":{"stop_reason":"refusal","stop_details":{"category":"cyber","explanation":"No."},"content":[]}})",
       {R"({"type":"refused","messageId":"m","refusal":{"category":"cyber","explanation":"No."}})"}},
      {"refusal without details",
       R"({"type":"assistant","message":{"stop_reason":"refusal","content":[]}})",
       {R"({"type":"refused","messageId":"m","refusal":{"category":null,"explanation":"Claude's response was stopped by a safety classifier."}})"}},
  };
  check(cases);
}

TEST(ClaudeStream, ToolCalls) {
  // Wraps one block in an assistant message that has neither an id nor usage, so no usage item
  // trails the tool items in the expectations.
  auto one = [](std::string_view block) {
    return fmt::format(R"({{"type":"assistant","message":{{"content":[{}]}}}})", block);
  };
  // A separate row type because one() returns a std::string: the row has to own it, as a const
  // char* into that temporary would dangle. This is also why the test has its own loop instead of
  // calling check(). In the first row, "a\nb" to "a\nc\nd" keeps line a, so 2 lines are added and
  // 1 removed; in the second, "x\ny\n" counts as 2 lines, the final newline starting no third one.
  struct ToolCase {
    const char* name;
    std::string line;
    V items;
  } cases[] = {
      {"edit inside the folder", one(R"({"type":"tool_use","id":"e","name":"Edit","input":{"file_path":"/p/src/a.c","old_string":"a\nb","new_string":"a\nc\nd"}})"),
       {tool("e", "Edit", "src/a.c", R"(,"lines":{"added":2,"removed":1})"),
        R"({"type":"fileTouched","messageId":"m","path":"src/a.c"})"}},
      {"write outside the folder", one(R"({"type":"tool_use","id":"w","name":"Write","input":{"file_path":"/q/b","content":"x\ny\n"}})"),
       {tool("w", "Write", "/q/b", R"(,"lines":{"added":2,"removed":0})"), R"({"type":"fileTouched","messageId":"m","path":"/q/b"})"}},
      {"notebook without its path", one(R"({"type":"tool_use","id":"n","name":"NotebookEdit","input":{}})"),
       {tool("n", "NotebookEdit", "")}},
      {"notebook with its path", one(R"({"type":"tool_use","id":"n","name":"NotebookEdit","input":{"notebook_path":"./nb.ipynb"}})"),
       {tool("n", "NotebookEdit", ""), R"({"type":"fileTouched","messageId":"m","path":"nb.ipynb"})"}},
      {"todo list", one(R"({"type":"tool_use","id":"td","name":"TodoWrite","input":{"todos":[{"content":"a","status":"in_progress"},{"content":"b","status":"completed"},{"status":"x"}]}})"),
       {tool("td", "TodoWrite", ""),
        R"({"type":"planUpdated","messageId":"m","steps":[{"text":"a","status":"running"},{"text":"b","status":"done"},{"text":"","status":"pending"}]})"}},
      {"todo list that is no array", one(R"({"type":"tool_use","id":"td","name":"TodoWrite","input":{"todos":"x"}})"),
       {tool("td", "TodoWrite", ""), R"({"type":"planUpdated","messageId":"m","steps":[]})"}},
      {"no name, no id", one(R"({"type":"tool_use"})"), {tool("", "Tool", "")}},
      {"a subagent", one(R"({"type":"tool_use","id":"s","name":"Agent","input":{"subagent_type":"explore","prompt":"Look around"}})"),
       {R"({"type":"toolStarted","messageId":"m","tool":{"id":"s","name":"Agent","summary":"","status":"running",)"
        R"("subagent":{"kind":"explore","description":"","model":null,"prompt":"Look around"},"parent":null,"startedAt":null,"endedAt":null}})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(items_of(c.line), c.items) << c.name << "\n" << c.line;
}

// Tool results are reported for subagents as well, but stop hook feedback counts for the goal only
// when the line is synthetic, has no parent call and begins with the hook's heading. The word in
// brackets after the heading does not matter: "[x]" works like "[goal]".
TEST(ClaudeStream, UserLinesAndToolResults) {
  // Trailing newlines are cut from the output, so "out\n\n" becomes "out", and image blocks add
  // nothing to it. Content that is neither a string nor blocks, such as 5, leaves the "output" key
  // out altogether instead of writing an empty one.
  const Case cases[] = {
      {"string result", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"out\n\n"}]}})",
       {R"({"type":"toolFinished","messageId":"m","toolId":"t1","isError":false,"output":"out"})"}},
      {"text and image blocks", R"({"type":"user","parent_tool_use_id":"p","message":{"content":[{"type":"tool_result","tool_use_id":"t2","is_error":true,)"
       R"("content":[{"type":"text","text":"bad"},{"type":"image","source":{}}]}]}})",
       {R"({"type":"toolFinished","messageId":"m","toolId":"t2","isError":true,"output":"bad"})"}},
      {"numeric content", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t3","content":5}]}})",
       {R"({"type":"toolFinished","messageId":"m","toolId":"t3","isError":false})"}},
      {"stop hook feedback", R"({"type":"user","isSynthetic":true,"message":{"content":"Stop hook feedback:\n[goal] not yet"}})",
       {"goal feedback"}},
      {"feedback in blocks", R"({"type":"user","isSynthetic":true,"message":{"content":[{"type":"text","text":"Stop hook feedback:\n[x]"}]}})",
       {"goal feedback"}},
      {"feedback not synthetic", R"({"type":"user","message":{"content":"Stop hook feedback:\n[goal] not yet"}})", {}},
      {"feedback of a subagent",
       R"({"type":"user","isSynthetic":true,"parent_tool_use_id":"p","message":{"content":"Stop hook feedback:\n[goal]"}})", {}},
  };
  check(cases);
}

// A control request gets a reply even when there is little to show. A proposed plan is trimmed and
// emitted before the deny reply; a blank plan gives the deny reply alone; a missing request id is
// sent back as null. An unsupported subtype is answered with an error.
TEST(ClaudeStream, ControlLines) {
  // In the rate limit row a utilization of 0.25 becomes 25 percent and "resetsAt" goes from
  // seconds to milliseconds, 1700000000 to 1700000000000; a missing reset prints as "-". The
  // session window comes first although the JSON lists the weekly one first, and the window whose
  // utilization is a string is left out.
  const Case cases[] = {
      {"plan proposed", R"({"type":"control_request","request_id":"r7","request":{"subtype":"can_use_tool","tool_name":"ExitPlanMode","input":{"plan":"  1. Do it\n "}}})",
       {R"({"type":"planProposed","messageId":"m","text":"1. Do it"})", kPlanDeny}},
      {"blank plan", R"({"type":"control_request","request_id":"r7","request":{"subtype":"can_use_tool","tool_name":"ExitPlanMode","input":{"plan":" \n"}}})",
       {kPlanDeny}},
      {"plan without request id", R"({"type":"control_request","request":{"subtype":"can_use_tool","tool_name":"ExitPlanMode"}})",
       {R"(reply {"response":{"request_id":null,"response":{"behavior":"deny","message":"The client captured your proposed plan. )"
        R"(Stop here and wait for the user's feedback or implementation request in a later turn."},"subtype":"success"},"type":"control_response"})"}},
      {"unsupported request", R"({"type":"control_request","request_id":"r8","request":{"subtype":"interrupt"}})",
       {R"(reply {"response":{"error":"Not supported by Quorbelin","request_id":"r8","subtype":"error"},"type":"control_response"})"}},
      {"acknowledged", R"({"type":"control_response","response":{"subtype":"success","request_id":"bg-1"}})", {"ack bg-1"}},
      {"acknowledgement without id", R"({"type":"control_response","response":{"request_id":3}})", {}},
      {"rate limits", R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"seven_day":{"utilization":0.5},)"
       R"("five_hour":{"utilization":0.25,"resetsAt":1700000000},"seven_day_opus":{"utilization":"x"}}}})",
       {"limits [Session (5h)] 25 1700000000000 [Weekly] 50 -"}},
      {"rate limits without info", R"({"type":"rate_limit_event"})", {}},
  };
  check(cases);
}

// A main result line yields "reply ended" as its last item, after any failure, cut-off or lost
// session. An aborted reason gives a cut-off message in place of a failure even with is_error set,
// while an exceeded context window fails the reply even though the subtype says "success".
TEST(ClaudeStream, ResultLines) {
  // The failure text has an order of preference: a non-empty "result" beats "errors", and a known
  // terminal reason beats the subtype; with nothing to go on it is the word "error". Entries of
  // "errors" that are not strings or that start with "[ede_diagnostic]" are skipped, so the
  // session-lost row reports its third entry.
  const Case cases[] = {
      {"success", R"({"type":"result","subtype":"success","is_error":false})", {"reply ended"}},
      {"context window", R"({"type":"result","subtype":"success","is_error":false,"terminal_reason":"prompt_too_long","result":""})",
       {"failed Claude stopped: the prompt exceeds the model's context window. Run /compact or start a new task.",
        "reply ended"}},
      {"unknown reason on success", R"({"type":"result","subtype":"success","terminal_reason":"done"})", {"reply ended"}},
      {"aborted", R"({"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_streaming"})",
       {R"({"type":"messageCutOff","messageId":"m"})", "reply ended"}},
      {"session lost", R"({"type":"result","subtype":"error_during_execution","is_error":true,)"
       R"("errors":["[ede_diagnostic] x",7,"No conversation found with session ID: abc"]})",
       {"session lost", "failed No conversation found with session ID: abc", "reply ended"}},
      {"result text first", R"({"type":"result","subtype":"success","is_error":true,"result":"Boom","errors":["e"]})",
       {"failed Boom", "reply ended"}},
      {"reason text", R"({"type":"result","subtype":"error_max_turns","terminal_reason":"api_error"})",
       {"failed Claude gave up after repeated API errors.", "reply ended"}},
      {"nothing at all", R"({"type":"result"})", {"failed error", "reply ended"}},
      {"subtype only", R"({"type":"result","subtype":"error_max_turns"})", {"failed error_max_turns", "reply ended"}},
      // A subagent's result must not end, fail or cut off the reply it runs inside.
      {"a subagent's error result", R"({"type":"result","parent_tool_use_id":"task_1","subtype":"error","is_error":true,"result":"sub failed"})", {}},
      {"a subagent's aborted result", R"({"type":"result","parent_tool_use_id":"task_1","terminal_reason":"aborted_tools"})", {}},
  };
  check(cases);
}

// A task patch with a final status gives "task ended"; other changes give "task updated", and a
// patch with both gives the update first, its status left as "-". An empty patch gives nothing.
// "tasks current" is a full list, so a line without "tasks" yields an empty one; entries that are
// ambient or have no "task_id" are left out.
TEST(ClaudeStream, SystemLines) {
  // A task start needs a tool_use_id, and its time stays 0 here. In the retry rows 61999 ms is cut
  // down to 61s, not rounded up; "overloaded" wins over the status 529, which is shown for another
  // error word, and -1 is not shown. Missing attempt counts print as 0. Command names lose their
  // leading slashes ("//review" becomes review), and blank or non-string entries are dropped.
  const Case cases[] = {
      {"compacting", R"({"type":"system","subtype":"status","status":"compacting"})", {"compacting"}},
      {"a subagent compacting", R"({"type":"system","subtype":"status","status":"compacting","parent_tool_use_id":"p"})", {}},
      {"other status", R"({"type":"system","subtype":"status","status":null})", {}},
      {"task started", R"({"type":"system","subtype":"task_started","tool_use_id":"toolu_1","task_id":"b1","task_type":"local_bash",)"
       R"("description":"npm test","is_backgrounded":true,"run_id":"r1"})",
       {"task started b1 tool=toolu_1 run=r1 kind=local_bash desc=npm test running at=0 top=true bg=true"}},
      {"task started by a subagent", R"({"type":"system","subtype":"task_started","tool_use_id":"t","task_id":"b2","owned_by_subagent":true})",
       {"task started b2 tool=t run=- kind= desc= running at=0 top=false bg=false"}},
      {"task started without tool", R"({"type":"system","subtype":"task_started","task_id":"b3"})", {}},
      {"task completed", R"({"type":"system","subtype":"task_updated","task_id":"b1","patch":{"status":"completed"}})",
       {"task ended b1 done summary=- output=-"}},
      {"task pending", R"({"type":"system","subtype":"task_updated","task_id":"b1","patch":{"status":"pending"}})",
       {"task updated b1 desc=- bg=false status=waiting"}},
      {"task backgrounded then failed", R"({"type":"system","subtype":"task_updated","task_id":"b1","patch":{"status":"failed","is_backgrounded":true,"description":"d"}})",
       {"task updated b1 desc=d bg=true status=-", "task ended b1 failed summary=- output=-"}},
      {"task patch of nothing", R"({"type":"system","subtype":"task_updated","task_id":"b1","patch":{}})", {}},
      {"task progress", R"({"type":"system","subtype":"task_progress","task_id":"b1","description":"Running"})",
       {"task progress b1 Running"}},
      {"task progress summary first", R"({"type":"system","subtype":"task_progress","task_id":"b1","summary":"S","description":"D"})",
       {"task progress b1 S"}},
      {"background tasks", R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"a"},{"task_id":"b","ambient":true},{"id":"c"},{"task_id":"d","ambient":false}]})",
       {"tasks current a d"}},
      {"no background tasks", R"({"type":"system","subtype":"background_tasks_changed"})", {"tasks current"}},
      {"notification", R"({"type":"system","subtype":"task_notification","task_id":"b1","status":"completed","output_file":"/tmp/o","summary":"ok"})",
       {"task ended b1 done summary=ok output=/tmp/o"}},
      {"notification of an unknown word", R"({"type":"system","subtype":"task_notification","task_id":"b1","status":"weird","output_file":""})",
       {"task ended b1 stopped summary=- output=-"}},
      {"retry waited", R"({"type":"system","subtype":"api_retry","no_response":{"waited_ms":61999},"attempt":2,"max_retries":10})",
       {"retrying [no response for 61s] 2/10"}},
      {"retry status", R"({"type":"system","subtype":"api_retry","error":"server_error","error_status":529,"attempt":1})",
       {"retrying [API error 529] 1/0"}},
      {"retry overloaded", R"({"type":"system","subtype":"api_retry","error":"overloaded","error_status":529})",
       {"retrying [API overloaded] 0/0"}},
      {"retry plain", R"({"type":"system","subtype":"api_retry","error_status":-1})", {"retrying [API error] 0/0"}},
      {"a subagent's retry", R"({"type":"system","subtype":"api_retry","parent_tool_use_id":"p"})", {}},
      {"init", R"({"type":"system","subtype":"init","session_id":"s-1","slash_commands":["/compact","  ","//review",3,"plain"]})",
       {"session s-1", "commands compact=- review=- plain=-"}},
      {"init without commands", R"({"type":"system","subtype":"init"})", {"commands"}},
      // A subagent's init carries its own session: the thread's stays as it was.
      {"a subagent's init", R"({"type":"system","subtype":"init","session_id":"sub","parent_tool_use_id":"p"})", {}},
  };
  check(cases);
}

// The two status functions differ on purpose-bearing words: a notification means the task is over,
// so "running", "pending" and "paused" cannot stay live there and become Stopped.
TEST(ClaudeStream, TerminalErrorsAndTaskWords) {
  // Both reasons share one sentence, whose wording is pinned by the context window row of the
  // result lines.
  EXPECT_EQ(terminal_error("blocking_limit"), terminal_error("prompt_too_long"));
  EXPECT_EQ(terminal_error("turn_setup_failed"), "Claude could not start the turn.");
  EXPECT_EQ(terminal_error("structured_output_retry_exhausted"), "Claude could not produce the requested structured output.");
  // Reasons are matched case-sensitively: "api_error" has a sentence, its upper-case form has
  // none.
  EXPECT_EQ(terminal_error("API_ERROR"), std::nullopt);
  using S = threads::messages::TaskStatus;
  // `updated` is the status expected from claude_task_status, `ended` the one from
  // claude_ended_status. An unknown word, including "Completed" with a capital, maps to Stopped in
  // both.
  struct {
    const char* word;
    S updated, ended;
  } words[] = {{"running", S::Running, S::Stopped}, {"pending", S::Waiting, S::Stopped}, {"paused", S::Waiting, S::Stopped},
               {"completed", S::Done, S::Done},     {"failed", S::Failed, S::Failed},    {"Completed", S::Stopped, S::Stopped}};
  for (const auto& w : words) {
    EXPECT_EQ(claude_task_status(w.word), w.updated) << w.word;
    EXPECT_EQ(claude_ended_status(w.word), w.ended) << w.word;
  }
}

// The detail of an approval is what the user decides on, so a command, path or URL must arrive
// whole. Shortened or folded into one line, it could hide the part that matters.
TEST(ClaudeRequests, AskAboutTheWholeCommandPathOrUrl) {
  // The rm stands on a second line, behind more than 135 characters, so either cutting the text or
  // keeping only its first line would lose it and fail the row.
  const std::string command = "make " + std::string(130, 'x') + " &&\n  rm -f keep.txt";
  const std::string url = "https://a.org/" + std::string(150, 'u');
  // This folder lies outside /p, so its path must stay absolute, while the other Write row expects
  // the /p/ prefix to be removed.
  const std::string folder = "/elsewhere/" + std::string(150, 'd');
  // Hides the outer Case inside this test. Its rows own their Json input and expected text because
  // both are built at run time. The Bash row "ls  -la" keeps its double space, unlike the tool
  // summary of the same command, which folds it to one.
  struct Case {
    const char* tool;
    Json input;
    std::string detail;
  } cases[] = {
      {"Bash", Json{{"command", command}}, command},
      {"Write", Json{{"file_path", "/p/" + std::string(150, 'd') + "/keep.txt"}}, std::string(150, 'd') + "/keep.txt"},
      {"Write", Json{{"file_path", folder + "/keep.txt"}}, folder + "/keep.txt"},
      {"WebFetch", Json{{"url", url}}, url},
      {"Bash", Json{{"command", "ls  -la"}}, "ls  -la"},
      // Other texts stay the row's one-line summary.
      {"Grep", Json{{"pattern", "a  b"}}, "a b"},
  };
  for (const auto& c : cases) {
    // The braces become a JSON object only because each inner list is a pair that starts with a
    // string; with another shape the library would build an array instead.
    Json line{{"type", "control_request"},
              {"request_id", "r1"},
              {"request", {{"subtype", "can_use_tool"}, {"tool_name", c.tool}, {"input", c.input}}}};
    // Calls the request parser directly, without parse(), so the typed detail can be compared
    // instead of the text from describe().
    auto parsed = requests::claude_control_request(line, "/p");
    auto* request = parsed.get_if<parsed::Parsed::ApprovalRequest>();
    // ASSERT leaves the test here if the item is of another kind, before the null pointer is read
    // on the next line. `request` points into `parsed`, so it is valid only within this round of
    // the loop.
    ASSERT_TRUE(request) << c.tool;
    EXPECT_EQ(request->detail, c.detail);
  }
}

// These rows go through parse(), so they also cover the route from a control line to an approval.
// The detail shows the relative path [a] while the edit target keeps [/p/a]. An MCP name is split
// into server and tool, giving github/create_issue; "mcp__only" has no second part, so it gets no
// target and its full name as title.
TEST(ClaudeRequests, PermissionRequestsAndQuestions) {
  // The context carries the request id and the input as they came, or null where one is missing,
  // including question entries that are not shown. A question without text and an option without a
  // label are dropped, and a missing description becomes empty. Only a real true turns on multiple
  // choice, so "yes" counts as false. The description serves as detail when the input offers none,
  // with its whitespace folded: " Do\n  it " becomes "Do it".
  const Case cases[] = {
      {"bash", R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash",)"
       R"("display_name":"Bash","input":{"command":"rm -rf  x"},"description":"Remove x"}})",
       {R"(approval [Run command] [rm -rf  x] target=command [rm -rf  x] context={"request_id":"r1","input":{"command":"rm -rf  x"}})"}},
      {"no request id", R"({"type":"control_request","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"/p/a"}}})",
       {R"(approval [Edit file] [a] target=edit [/p/a] context={"request_id":null,"input":{"file_path":"/p/a"}})"}},
      {"mcp with display name", R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"mcp__github__create_issue",)"
       R"("display_name":"Create issue","input":{}}})",
       {R"(approval [Use Create issue] [] target=mcp [github/create_issue] context={"request_id":"r2","input":{}})"}},
      {"mcp without display name, description as detail",
       R"({"type":"control_request","request_id":"r3","request":{"subtype":"can_use_tool","tool_name":"mcp__only","description":" Do\n  it "}})",
       {R"(approval [Use mcp__only] [Do it] target=none context={"request_id":"r3","input":null})"}},
      {"no tool name", R"({"type":"control_request","request_id":"r4","request":{"subtype":"can_use_tool"}})",
       {R"(approval [Use a tool] [] target=none context={"request_id":"r4","input":null})"}},
      {"questions", R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[)"
       R"({"question":"Which colour?","header":"Colour","multiSelect":true,"options":[{"label":"Red","description":"warm"},{"description":"none"},{"label":"Blue"}]},)"
       R"({"header":"skipped"},{"question":"Sure?","multiSelect":"yes"}]}}})",
       {R"(approval [Question] [Which colour?] target=none context={"request_id":"q1","input":{"questions":[)"
        R"({"question":"Which colour?","header":"Colour","multiSelect":true,"options":[{"label":"Red","description":"warm"},{"description":"none"},{"label":"Blue"}]},)"
        R"({"header":"skipped"},{"question":"Sure?","multiSelect":"yes"}]}})"
        R"( question [Which colour?] [Colour] multi=true (Red: warm) (Blue: ) question [Sure?] [] multi=false)"}},
      {"no questions", R"({"type":"control_request","request_id":"q2","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{}}})",
       {R"(approval [Question] [] target=none context={"request_id":"q2","input":{}})"}},
  };
  check(cases);
}

// A child chat is filled from complete messages, the reverse of the main reply: here text blocks
// give the text and stream deltas give nothing, so nothing appears twice.
TEST(ClaudeSubagents, ChildChatEvents) {
  // Renders the events of one subagent line for the child chat "c", with paths relative to /p.
  auto events_of = [](std::string_view line) {
    V out;
    for (auto& e : tasks::subagent_events(Json::parse(line), "/p", "c")) {
      // Times are overwritten in place before the event is turned into text, so the comparison
      // does not depend on the clock. Thinking gets a fixed 1 for both ends, and the tool start
      // below has its time removed, which prints as null.
      if (auto* t = std::get_if<orchestration::output::events::Thinking>(&e)) t->started_at = t->ended_at = 1;
      if (auto* s = std::get_if<orchestration::output::events::ToolStarted>(&e)) s->tool.started_at.reset();
      out.push_back(orchestration::output::events::to_text(e));
    }
    return out;
  };
  // Events keep the block order. Blank thinking and blank text are dropped, but kept text is not
  // trimmed (" why "), and the image gives nothing. The tool's parent is null although the line
  // names one. The Edit carries no old or new string, so there are no line counts. The expected
  // V{...} stands in parentheses because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(events_of(R"({"type":"assistant","parent_tool_use_id":"s","message":{"content":[)"
                      R"({"type":"thinking","thinking":" \n"},{"type":"thinking","thinking":" why "},{"type":"text","text":"  "},)"
                      R"({"type":"tool_use","id":"t","name":"Edit","input":{"file_path":"/p/x"}},{"type":"text","text":" Done "},{"type":"image"}]}})"),
            (V{R"({"type":"thinking","messageId":"c","text":" why ","startedAt":1,"endedAt":1})",
               R"({"type":"toolStarted","messageId":"c","tool":{"id":"t","name":"Edit","summary":"x","status":"running","subagent":null,"parent":null,"startedAt":null,"endedAt":null}})",
               R"({"type":"fileTouched","messageId":"c","path":"x"})", R"({"type":"textDelta","messageId":"c","text":" Done "})"}));
  EXPECT_EQ(events_of(R"({"type":"user","parent_tool_use_id":"s","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})"),
            (V{R"({"type":"toolFinished","messageId":"c","toolId":"t","isError":false,"output":"ok"})"}));
  // A subagent's result line adds no event to its chat, just as it does not end the reply it runs
  // inside.
  EXPECT_EQ(events_of(R"({"type":"result","parent_tool_use_id":"s","subtype":"success"})"), V{});
  EXPECT_EQ(events_of(R"({"type":"stream_event","parent_tool_use_id":"s","event":{"delta":{"type":"text_delta","text":"x"}}})"), V{});

  // The missing description becomes an empty string, while a model that is not a string counts as
  // absent.
  auto agent = tasks::subagent_of(Json::parse(R"({"subagent_type":"plan","prompt":"P","model":5})"));
  // Must stop the test when there is no value, since the next line dereferences the optional.
  ASSERT_TRUE(agent);
  EXPECT_EQ(*agent, (threads::messages::SubAgent{"plan", "", std::nullopt, "P"}));
  // A description alone does not make a tool call's input a subagent.
  EXPECT_FALSE(tasks::subagent_of(Json::parse(R"({"description":"d"})")));
}

}  // namespace
}  // namespace quorbelin::provider::claude::parse::stream
