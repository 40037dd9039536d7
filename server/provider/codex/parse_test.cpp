// The Codex app server's lines, one at a time, and the items each becomes: notifications, Codex's
// own requests and the answers to ours.
#include "provider/codex/parse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "provider/test_items.h"

namespace quorbelin::provider::codex::parse {
namespace {

using V = std::vector<std::string>;
using Changes = std::map<std::string, std::vector<std::string>, std::less<>>;

// One row of a table: a line as Codex would send it and the descriptions of the items it must
// become. An empty `items` means that the line yields nothing.
struct Case {
  const char* name;
  const char* line;
  V items;
};

// Runs one line through `parse` and describes each item as text, so that whole lists can be
// compared. The reply id is fixed to "m", which is why the expected events carry "messageId":"m".
V items_of(std::string_view line, const spec::TurnSpec& spec) {
  V out;
  for (auto& item : parse(Json::parse(line), spec, "m")) out.push_back(testing::describe(std::move(item)));
  return out;
}

// Runs each row against the same spec. The default one sets just the root, so there is no stored
// session and no announced file change; tests that need those pass their own.
void check(std::span<const Case> cases, const spec::TurnSpec& spec = {.root = "/p"}) {
  // The lists must match in length and order, so an extra item fails a row as much as a wrong one.
  // EXPECT lets the remaining rows run, and the name and line say which one broke.
  for (const auto& c : cases) EXPECT_EQ(items_of(c.line, spec), c.items) << c.name << "\n" << c.line;
}

// The parser's own constant sits in an unnamed namespace of another source file and cannot be
// reached from here, so the wording is repeated; a change there needs the same change here.
constexpr const char* kPolicy = "Codex blocked this request under its usage policy.";

TEST(CodexParse, Notifications) {
  // Several rows come in pairs that differ in one field, to pin what a missing value does compared
  // with an empty or false one. The policy row with an empty message keeps the empty explanation,
  // while the row without a message gets the stock text, its braces doubled because `fmt::format`
  // builds it. The goal row turns "createdAt" 1765000000, in seconds, into 1765000000000
  // milliseconds.
  const Case cases[] = {
      {"error without willRetry fails", R"({"method":"error","params":{"error":{"message":"boom"}}})", {"failed boom"}},
      {"error with willRetry false fails",
       R"({"method":"error","params":{"willRetry":false,"error":{"message":"boom"}}})", {"failed boom"}},
      {"error retried by Codex", R"({"method":"error","params":{"willRetry":true,"error":{"message":"boom"}}})", {}},
      {"error without message", R"({"method":"error","params":{"error":{}}})", {"failed Codex reported an error"}},
      {"cyber policy with empty message",
       R"({"method":"error","params":{"error":{"message":"","codexErrorInfo":"cyberPolicy"}}})",
       {R"({"type":"refused","messageId":"m","refusal":{"category":"cyber","explanation":""}})"}},
      {"misalignment without message",
       R"({"method":"error","params":{"error":{"codexErrorInfo":"misalignmentPolicyViolation"}}})",
       {fmt::format(R"({{"type":"refused","messageId":"m","refusal":{{"category":"misalignment","explanation":"{}"}}}})",
                    kPolicy)}},
      {"error info as an object is no refusal",
       R"({"method":"error","params":{"error":{"message":"x","codexErrorInfo":{"cyberPolicy":{}}}}})", {"failed x"}},
      {"turn started", R"({"method":"turn/started","params":{"threadId":"t","turn":{"id":"turn-1","status":"inProgress"}}})",
       {"turn turn-1"}},
      {"turn started without id", R"({"method":"turn/started","params":{"turn":{}}})", {}},
      {"turn completed", R"({"method":"turn/completed","params":{"turn":{"id":"u","status":"completed"}}})",
       {"reply ended"}},
      {"turn failed without error", R"({"method":"turn/completed","params":{"turn":{"status":"failed"}}})",
       {"failed Turn failed", "reply ended"}},
      {"turn failed with message",
       R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"quota"}}}})",
       {"failed quota", "reply ended"}},
      {"turn failed by policy",
       R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"codexErrorInfo":"cyberPolicy","message":"no"}}}})",
       {R"({"type":"refused","messageId":"m","refusal":{"category":"cyber","explanation":"no"}})", "reply ended"}},
      {"turn interrupted", R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})", {"reply ended"}},
      {"plan updated",
       R"({"method":"turn/plan/updated","params":{"plan":[{"step":"a","status":"completed"},{"step":"b","status":"inProgress"},)"
       R"({"step":"c","status":"pending"},{"status":"weird"}]}})",
       {R"({"type":"planUpdated","messageId":"m","steps":[{"text":"a","status":"done"},{"text":"b","status":"running"},)"
        R"({"text":"c","status":"pending"},{"text":"","status":"pending"}]})"}},
      {"plan not an array", R"({"method":"turn/plan/updated","params":{"plan":{}}})",
       {R"({"type":"planUpdated","messageId":"m","steps":[]})"}},
      {"reasoning summary", R"({"method":"item/reasoning/summaryTextDelta","params":{"delta":"hm"}})",
       {R"({"type":"thinking","messageId":"m","text":"hm"})"}},
      {"empty reasoning summary", R"({"method":"item/reasoning/summaryTextDelta","params":{"delta":""}})", {}},
      {"streamed text is not read", R"({"method":"item/agentMessage/delta","params":{"delta":"Hi"}})", {}},
      {"compaction starts", R"({"method":"item/started","params":{"item":{"type":"contextCompaction","id":"c"}}})",
       {"compacting"}},
      {"compaction done", R"({"method":"item/completed","params":{"item":{"type":"contextCompaction","id":"c"}}})", {}},
      {"goal updated, createdAt in seconds",
       R"({"method":"thread/goal/updated","params":{"goal":{"objective":"ship","status":"active","createdAt":1765000000}}})",
       {"goal replaced [ship] active at=1765000000000"}},
      {"goal of an unknown status", R"({"method":"thread/goal/updated","params":{"goal":{"objective":"x","status":"done"}}})",
       {}},
      {"goal cleared", R"({"method":"thread/goal/cleared","params":{"threadId":"t"}})", {"goal cleared"}},
      {"unknown method", R"({"method":"thread/started","params":{}})", {}},
      {"not an object", R"([1])", {}},
      {"neither method nor id", R"({"params":{}})", {}},
  };
  check(cases);
}

TEST(CodexParse, TokenUsage) {
  // After the id come fresh input, cached input, a count that `token_usage` does not assign,
  // output and context. The first row therefore reads 500 - 200 = 300, then 200, 0, 40 and 540. In
  // the second, 10 - 20 is held at 0. In the last, -3 and 1.5 are no valid counts and read as 0,
  // and the missing turn id leaves nothing before the colon.
  const Case cases[] = {
      {"counts",
       R"({"method":"thread/tokenUsage/updated","params":{"turnId":"u1","tokenUsage":{"total":{"totalTokens":900},)"
       R"("last":{"inputTokens":500,"cachedInputTokens":200,"outputTokens":40,"totalTokens":540}}}})",
       {"usage u1:900 300 200 0 40 540"}},
      {"more cached than input",
       R"({"method":"thread/tokenUsage/updated","params":{"turnId":"u1","tokenUsage":{"total":{"totalTokens":5},)"
       R"("last":{"inputTokens":10,"cachedInputTokens":20}}}})",
       {"usage u1:5 0 20 0 0 0"}},
      {"no turn id, negative and fractional counts",
       R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"totalTokens":-3},)"
       R"("last":{"inputTokens":1.5,"outputTokens":7}}}})",
       {"usage :0 0 0 0 7 0"}},
  };
  check(cases);
}

TEST(CodexParse, ServerRequests) {
  // Each approval reads as title, detail, target with its paths, and the context that carries the
  // request's id in its original type. The three spaces in the first command must survive, since a
  // command is shown exactly, while a reason is put on one line. A "grantRoot" of blanks is still
  // a string, so it displaces the stock detail and shows as empty, and the target lists no path.
  // In the questions row the entry without an id and the option without a label disappear, and the
  // first question becomes the detail.
  const Case cases[] = {
      {"command approval",
       R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"itemId":"call_1","command":"/bin/bash -lc 'echo   hi'","reason":"why"}})",
       {R"(approval [Run command] [/bin/bash -lc 'echo   hi'] target=command [/bin/bash -lc 'echo   hi'] context={"id":7})"}},
      {"command approval without command uses the reason",
       R"({"id":"a","method":"item/commandExecution/requestApproval","params":{"reason":"needs network"}})",
       {R"(approval [Run command] [needs network] target=command context={"id":"a"})"}},
      {"empty command is kept over the reason",
       R"({"id":1,"method":"item/commandExecution/requestApproval","params":{"command":"","reason":"r"}})",
       {R"(approval [Run command] [] target=command context={"id":1})"}},
      {"file change with reason and grant root",
       R"({"id":8,"method":"item/fileChange/requestApproval","params":{"itemId":"i","reason":"write","grantRoot":"/p/out"}})",
       {R"(approval [Edit files] [write] target=edit [/p/out] context={"id":8})"}},
      {"file change with grant root only",
       R"({"id":8,"method":"item/fileChange/requestApproval","params":{"itemId":"i","reason":"","grantRoot":"/p/out"}})",
       {R"(approval [Edit files] [/p/out] target=edit [/p/out] context={"id":8})"}},
      {"file change naming nothing",
       R"({"id":8,"method":"item/fileChange/requestApproval","params":{"itemId":"i","grantRoot":"  "}})",
       {R"(approval [Edit files] [] target=edit context={"id":8})"}},
      {"bare file change", R"({"id":8,"method":"item/fileChange/requestApproval","params":{}})",
       {R"(approval [Edit files] [Apply the proposed file changes] target=edit context={"id":8})"}},
      {"questions",
       R"({"id":9,"method":"item/tool/requestUserInput","params":{"questions":[{"id":"q1","header":"H","question":"Which?",)"
       R"("options":[{"label":"A","description":"first"},{"label":"B"},{"description":"no label"}]},{"question":"no id"},)"
       R"({"id":"q2","question":"Sure?"}]}})",
       {R"(approval [Question] [Which?] target=none context={"id":9,"question":true} question [q1] [H] multi=false )"
        R"((A: first) (B: ) question [q2] [] multi=false)"}},
      {"questions without ids are unsupported",
       R"({"id":9,"method":"item/tool/requestUserInput","params":{"questions":[{"question":"Which?"}]}})",
       {R"(reply {"error":{"code":-32601,"message":"Not supported by Quorbelin"},"id":9})"}},
      {"unknown request with a string id", R"({"id":"x-1","method":"item/permissions/requestApproval","params":{}})",
       {R"(reply {"error":{"code":-32601,"message":"Not supported by Quorbelin"},"id":"x-1"})"}},
      {"unknown request with a null id", R"({"id":null,"method":"account/refresh"})",
       {R"(reply {"error":{"code":-32601,"message":"Not supported by Quorbelin"},"id":null})"}},
  };
  check(cases);
}

TEST(CodexParse, FileChangeApprovalNamesTheFilesOfItsItem) {
  // The spec below holds a pointer to this map, so the map must outlive it.
  Changes changes{{"call_e", {"/p/a.txt", "/p/b/c.txt"}}};
  spec::TurnSpec spec{.root = "/p", .file_changes = &changes};
  // In the first row the detail names just the folder, as there is no reason, but the target lists
  // the item's two files and then the folder. In the second the item is unknown and no folder is
  // named, so the target stays empty and the detail is the stock text.
  const Case cases[] = {
      {"item seen", R"({"id":5,"method":"item/fileChange/requestApproval","params":{"itemId":"call_e","grantRoot":"/p/b"}})",
       {R"(approval [Edit files] [/p/b] target=edit [/p/a.txt] [/p/b/c.txt] [/p/b] context={"id":5})"}},
      {"item not seen", R"({"id":6,"method":"item/fileChange/requestApproval","params":{"itemId":"other"}})",
       {R"(approval [Edit files] [Apply the proposed file changes] target=edit context={"id":6})"}},
  };
  check(cases, spec);
}

TEST(CodexParse, SubagentEventsKeepOnlyEvents) {
  spec::TurnSpec spec{.root = "/p"};
  // The start of a subagent makes the parser ask Codex for that agent's thread. That request is a
  // reply, not an event, so the child chat must get nothing from it.
  auto events = subagent_events(
      Json::parse(R"({"method":"item/started","params":{"threadId":"sub","item":{"type":"subAgentActivity",)"
                  R"("kind":"started","agentThreadId":"t2","agentPath":"a/b"}}})"),
      spec, "c");
  EXPECT_TRUE(events.empty()) << "the thread read is no event of the child chat";
  // A finished message does become an event, addressed to the child's reply "c".
  events = subagent_events(Json::parse(R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"hi"}}})"),
                           spec, "c");
  // ASSERT ends the test here if the list is empty, before the next line indexes it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(orchestration::output::events::to_text(events[0]), R"({"type":"textDelta","messageId":"c","text":"hi"})");
  // Through `parse` this line would end the reply; here the method is turned away before any item
  // is read.
  EXPECT_TRUE(subagent_events(Json::parse(R"({"method":"turn/completed","params":{}})"), spec, "c").empty());
}

TEST(CodexParse, BackgroundTasks) {
  // No start time is set, so the first task must take its time from the clock.
  threads::messages::ToolCall shell{.id = "s", .name = "Shell", .summary = "sleep 9"};
  auto task = background_task(shell);
  // The checks below dereference the task, so the test has to stop here when there is none.
  ASSERT_TRUE(task);
  EXPECT_EQ(task->kind, "command");
  EXPECT_EQ(task->description, "sleep 9");
  EXPECT_EQ(task->status, threads::messages::TaskStatus::Running);
  // The bound is in milliseconds and lies in late 2023, so a clock that counted seconds would fall
  // far below it.
  EXPECT_GT(task->started_at, 1700000000000u) << "no start time: now";
  // Once the call has a start time of its own, that value must come through unchanged.
  shell.started_at = 42;
  EXPECT_EQ(background_task(shell)->started_at, 42u);

  // The same call is tried before and after it gets its subagent information, which shows that
  // this field and not the name decides.
  threads::messages::ToolCall agent{.id = "t2", .name = "Agent", .summary = "reviewer"};
  EXPECT_FALSE(background_task(agent)) << "an Agent call without subagent information";
  agent.subagent = threads::messages::SubAgent{"reviewer", "reviewer"};
  EXPECT_EQ(background_task(agent)->kind, "agent");
  // A tool that is neither a shell nor an agent has no background task.
  EXPECT_FALSE(background_task({.id = "w", .name = "WebSearch"}));
}

// Lines recorded from the pinned app server (a supervised command allowed, a resume of a thread
// it no longer had, a goal set and completed), folders renamed to /sandbox.
TEST(CodexParse, RecordedLines) {
  std::ifstream in(std::string(QUORBELIN_CODEX_FIXTURES) + "/app_server.jsonl");
  // Stops at once when the file cannot be opened; otherwise the test would read no lines and fail
  // later with a mere count.
  ASSERT_TRUE(in) << "fixture missing";
  constexpr const char* kThread = "01a27783-10cb-7711-8201-4e21879fb923";
  constexpr const char* kTurn = "01a27783-11da-70d1-b28d-8ae30b4db0fd";
  // The approval shows the command with its shell wrapper, while the tool call's summary below
  // shows just the inner part, so the two strings differ on purpose.
  const std::string command = "/bin/bash -lc 'basename /x/quorbelin-codex-marker'";
  // This event is expected twice, when the command starts and again just before its result when it
  // completes, so whoever takes these events must accept the same tool id a second time.
  const std::string shell = R"({"type":"toolStarted","messageId":"m","tool":{"id":"call_marker","name":"Shell",)"
                            R"("summary":"basename /x/quorbelin-codex-marker","status":"running","subagent":null,)"
                            R"("parent":null,"startedAt":null,"endedAt":null}})";
  // Row n belongs to line n of the recording, and an empty row is a line that yields nothing, so
  // the recording and this table must change together. The usage row reads 12 input and 7 output
  // tokens, none cached, for a total and a context of 19. The three goal rows share one creation
  // time while the status goes from paused to active to complete.
  const V expected[] = {
      {fmt::format("session {}", kThread)},
      {fmt::format("turn {}", kTurn)},
      {},
      {R"({"type":"textDelta","messageId":"m","text":"I will print the marker."})"},
      {shell},
      {fmt::format(R"(approval [Run command] [{0}] target=command [{0}] context={{"id":0}})", command)},
      {shell, R"({"type":"toolFinished","messageId":"m","toolId":"call_marker","isError":false,"output":"quorbelin-codex-marker"})"},
      {fmt::format("usage {}:19 12 0 0 7 19", kTurn)},
      {"reply ended"},
      {R"(reply {"id":2,"method":"thread/start","params":{"cwd":"/sandbox/project"}})"},
      {},
      {"goal replaced [Greet the team] paused at=1797301417000"},
      {},
      {"goal replaced [Greet the team] active at=1797301417000"},
      {"goal replaced [Greet the team] complete at=1797301417000"},
  };
  // One spec serves all lines. The stored session is what lets the failed resume start a new
  // thread, and the root is the "cwd" of that request.
  spec::TurnSpec spec{.session = kThread, .root = "/sandbox/project", .prompt = "Print the marker with the shell."};
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    // A recording with more lines than rows would read past the end of the table, so the test
    // stops first.
    ASSERT_LT(n, std::size(expected));
    V got = items_of(line, spec);
    // The thread start's answer goes on with the turn's first requests, which are not this table's.
    if (n == 0) got.resize(std::min<size_t>(got.size(), 1));
    EXPECT_EQ(got, expected[n]) << "line " << n + 1 << "\n" << line;
  }
  // Catches the opposite case, a recording with fewer lines than the table has rows.
  EXPECT_EQ(n, std::size(expected));
}

// ---- answers to the application's requests ------------------------------------------------------

TEST(CodexParse, Responses) {
  // The subagent rows match a reported role against these names: "code_reviewer" finds
  // "code-reviewer" although the separator differs. "deep_thinker" matches neither name and is
  // shown as "deep-thinker".
  std::vector<agents::Agent> agents{{.name = "code-reviewer"}, {.name = "planner"}};
  // The stored session "thr" is the precondition of the "thread gone" row; the `fresh` spec
  // further down covers the same error without it.
  spec::TurnSpec resumed{.session = "thr", .root = "/p", .prompt = "hello", .agents = agents};
  // The id tells which request is answered, so equal errors end differently. On 1, 2 or 3 an error
  // fails the reply and ends it, save for the lost thread on 2; on 4 it rejects the steering, and
  // on 11, 12 and 13 it is ignored. An unknown id matters just when it brings an error. The id 2.0
  // is not taken for 2, and a "subagent" id needs both a thread and a role after the word. The
  // goal's "createdAt" of 1765000000123 is already in milliseconds and stays as it is.
  const Case cases[] = {
      {"initialize", R"({"id":1,"result":{"userAgent":"codex"}})", {}},
      {"initialize refused", R"({"id":1,"error":{"code":-32600,"message":"bad"}})", {"failed bad", "reply ended"}},
      {"skills roots and interrupt errors are ignored", R"({"id":12,"error":{"message":"x"}})", {}},
      {"interrupt", R"({"id":13,"error":{"message":"x"}})", {}},
      {"thread start without id", R"({"id":2,"result":{"thread":{}}})", {}},
      {"thread gone: a fresh thread",
       R"({"id":2,"error":{"code":-32600,"message":"no rollout found for thread id thr"}})",
       {R"(reply {"id":2,"method":"thread/start","params":{"cwd":"/p"}})"}},
      {"a shorter beginning is an ordinary failure", R"({"id":2,"error":{"message":"no rollout"}})",
       {"failed no rollout", "reply ended"}},
      {"steered", R"({"id":4,"result":{"turnId":"u"}})", {"steered"}},
      {"steer refused", R"({"id":4,"error":{"message":"no active turn"}})", {"steer rejected no active turn"}},
      {"steer error without message text", R"({"id":4,"error":{"message":5}})", {"steered"}},
      {"turn start refused", R"({"id":3,"error":{"message":"model gone"}})", {"failed model gone", "reply ended"}},
      {"turn started for a plain message", R"({"id":3,"result":{}})", {}},
      {"goal set", R"({"id":11,"result":{"goal":{"objective":"o","status":"paused","createdAt":1765000000123}}})",
       {"goal replaced [o] paused at=1765000000123"}},
      {"goal error is not shown", R"({"id":11,"error":{"message":"x"}})", {}},
      {"goal answer without goal", R"({"id":11,"result":{"cleared":false}})", {}},
      {"unknown id", R"({"id":99,"result":{}})", {}},
      {"unknown id with error", R"({"id":99,"error":{"message":"x"}})", {"failed x", "reply ended"}},
      {"negative id with error", R"({"id":-2,"error":{"message":"x"}})", {"failed x", "reply ended"}},
      {"fractional id", R"({"id":2.0,"result":{"thread":{"id":"t"}}})", {}},
      {"null id with error", R"({"id":null,"error":{"message":"x"}})", {"failed x", "reply ended"}},
      {"string id without space", R"({"id":"subagent t2","error":{"message":"x"}})", {"failed x", "reply ended"}},
      {"string id without space and no error", R"({"id":"subagent t2","result":{}})", {}},
      {"subagent read, role from the answer matching a custom agent",
       R"({"id":"subagent t2 worker","result":{"thread":{"agentRole":"code_reviewer","model":"gpt-5-mini"}}})",
       {R"({"type":"toolStarted","messageId":"m","tool":{"id":"t2","name":"Agent","summary":"code-reviewer",)"
        R"("status":"running","subagent":{"kind":"code-reviewer","description":"code-reviewer","model":"gpt-5-mini","prompt":null},)"
        R"("parent":null,"startedAt":null,"endedAt":null}})"}},
      {"subagent read, role from the id matching nothing",
       R"({"id":"subagent   t3 deep_thinker","error":{"message":"ignored"}})",
       {R"({"type":"toolStarted","messageId":"m","tool":{"id":"t3","name":"Agent","summary":"deep-thinker",)"
        R"("status":"running","subagent":{"kind":"deep-thinker","description":"deep-thinker","model":null,"prompt":null},)"
        R"("parent":null,"startedAt":null,"endedAt":null}})"}},
  };
  check(cases, resumed);

  // The thread start's answer names the session first, then the turn's first requests follow.
  auto started = items_of(R"({"id":2,"result":{"thread":{"id":"t-new","model":"gpt-5"}}})", resumed);
  // Both items are indexed below, so their number has to be settled first.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], "session t-new");
  // Compares just the beginning, since the request goes on with parameters that this test does not
  // pin.
  EXPECT_TRUE(started[1].starts_with(R"(reply {"id":3,"method":"turn/start")")) << started[1];
  // The turn must start on the thread named in the answer, not on the stored "thr".
  EXPECT_NE(started[1].find(R"("threadId":"t-new")"), std::string::npos) << started[1];

  spec::TurnSpec fresh{.root = "/p", .prompt = "hello"};
  // The same kind of error started a new thread under `resumed`; with no session it is an ordinary
  // failure. The parentheses around V keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(items_of(R"({"id":2,"error":{"message":"no rollout found for thread id x"}})", fresh),
            (V{"failed no rollout found for thread id x", "reply ended"}))
      << "without a stored thread nothing is resumed, so nothing starts afresh";
}

TEST(CodexParse, GoalAnswers) {
  // The answer to the turn start (id 3) is where a goal command in the prompt takes effect: a new
  // goal is then set to active on the stored thread.
  spec::TurnSpec new_goal{.session = "thr", .root = "/p", .prompt = "/goal ship it"};
  EXPECT_EQ(items_of(R"({"id":3,"result":{}})", new_goal),
            V{R"(reply {"id":11,"method":"thread/goal/set","params":{"status":"active","threadId":"thr"}})"});
  // Resuming sends one request as well; its content is left unchecked here.
  spec::TurnSpec resume{.session = "thr", .root = "/p", .prompt = "/goal resume"};
  EXPECT_EQ(items_of(R"({"id":3,"result":{}})", resume).size(), 1u);
  // The goal request has to name a thread, so without a session nothing is sent.
  spec::TurnSpec without_session{.root = "/p", .prompt = "/goal resume"};
  EXPECT_TRUE(items_of(R"({"id":3,"result":{}})", without_session).empty());
  // Pausing sends nothing at this point.
  spec::TurnSpec pause{.session = "thr", .root = "/p", .prompt = "/goal pause"};
  EXPECT_TRUE(items_of(R"({"id":3,"result":{}})", pause).empty());

  // An answer with id 10 that carries both "cleared" and a goal yields both items, in that order,
  // then a text for the reader and the end of the reply. The goal has no "createdAt", so its time
  // reads 0.
  auto shown = items_of(R"({"id":10,"result":{"cleared":true,"goal":{"objective":"o","status":"active"}}})", pause);
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0], "goal cleared");
  EXPECT_EQ(shown[1], "goal replaced [o] active at=0");
  // Checks that a text is sent without tying the test to its wording.
  EXPECT_TRUE(shown[2].starts_with(R"({"type":"textDelta")")) << shown[2];
  EXPECT_EQ(shown[3], "reply ended");
  // An error on the same id is shown and ends the reply, unlike one on id 11, which is ignored.
  EXPECT_EQ(items_of(R"({"id":10,"error":{"message":"no"}})", pause), (V{"failed no", "reply ended"}));
}

}  // namespace
}  // namespace quorbelin::provider::codex::parse
