/*
 * Checks the arguments of a turn and the items made from its output lines, in the run mode and,
 * briefly, for the bridge. The first test compares whole argument lists, so it fixes their order
 * too. The second runs recorded and handmade lines through parse, turns the items into texts with
 * testing::describe and compares these with the expected ones. Both start from spec_in, which
 * fills in only what a turn needs.
 */
#include "provider/opencode/run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provider/opencode/run_fixtures.h"
#include "provider/opencode/test_items.h"

namespace quorbelin::provider::opencode::run {
namespace {

using parsed::Parsed;
using threads::messages::Attachment;
using threads::messages::AttachmentKind;
using threads::types::AccessMode;

// The major version is left at its default, which has to stay below 2: the run-mode tests rely on
// it without setting it.
spec::TurnSpec spec_in(std::string_view root, AccessMode mode, std::string_view prompt = "Fix it") {
  spec::TurnSpec spec;
  spec.root = root;
  spec.thread_id = "t";
  spec.prompt = prompt;
  spec.access_mode = mode;
  return spec;
}

TEST(OpenCodeRun, Arguments) {
  // One attachment of each kind: only the image gives a "--file" option, while both are listed in
  // the prompt text.
  std::vector<Attachment> files{{AttachmentKind::Image, "/p/a.png", "a.png"}, {AttachmentKind::File, "/p/b.txt", "b.txt"}};
  spec::TurnSpec full = spec_in("/p", AccessMode::FullAccess, "Look");
  full.plan_mode = true;
  full.session = "ses_1";
  full.model = "anthropic/claude-sonnet-4";
  full.effort = "high";
  full.attachments = files;
  EXPECT_EQ(turn_args(full),
            (std::vector<std::string>{"run", "--format", "json", "--thinking", "--auto", "--agent", "plan",
                                      "--session=ses_1", "--model=anthropic/claude-sonnet-4", "--variant=high",
                                      "--file=/p/a.png", "--",
                                      "Look\n\nAttached:\n- /p/a.png (image)\n- /p/b.txt (file)"}));
  // Without full access, plan mode or any chosen value, only the fixed options, the "--" and the
  // prompt remain.
  EXPECT_EQ(turn_args(spec_in("/p", AccessMode::Supervised)),
            (std::vector<std::string>{"run", "--format", "json", "--thinking", "--", "Fix it"}));
  // The mode read when the turn started decides, for the arguments as for every line.
  full.opencode_major = 2;
  // All the other settings of the spec are still there, which shows that none of them leaks into
  // the bridge's arguments.
  EXPECT_EQ(turn_args(full), (std::vector<std::string>{"--opencode-bridge"}));
  // The same line is read in both modes. The run mode does not know the type "session.text.delta"
  // and gives nothing, so the version alone decides who reads a line.
  Json bridge_line{{"type", "session.text.delta"}, {"data", {{"delta", "Hi"}}}};
  EXPECT_EQ(parse(bridge_line, full, "m"), (std::vector<Parsed>{parsed::text_delta("m", "Hi")}));
  EXPECT_TRUE(parse(bridge_line, spec_in("/p", AccessMode::Auto), "m").empty());
}

// The items of a line as texts (testing::describe), the program's own start times kept.
std::vector<std::string> items_of(const Json& line, const spec::TurnSpec& spec) {
  // The message id is always "m" here, which is why the expected texts carry it.
  std::vector<std::string> out;
  for (Parsed& item : parse(line, spec, "m")) out.push_back(testing::describe(std::move(item), true));
  return out;
}

// Lines as the pinned OpenCode 1.19.5 printed them (run_fixtures.h), and a few made from them.
TEST(OpenCodeRun, ParsesTheProgramsLines) {
  using V = std::vector<std::string>;
  // No session is set yet, so the step_start line is expected to report its id.
  spec::TurnSpec spec = spec_in(fixtures::kRoot, AccessMode::FullAccess);
  // The handmade lines cover the edges. Blank text gives nothing. The "github_issue" call has no
  // "callID" and falls back to "p2", keeps its unknown name, and shows "/elsewhere/x" whole
  // because it lies outside the root. A call without any id and token counts without a part id
  // give nothing.
  struct Case {
    std::string_view line;
    V items;
  } cases[] = {
      {fixtures::kStepStart, {"session " + std::string(fixtures::kSession)}},
      {fixtures::kText, {R"({"type":"textDelta","messageId":"m","text":"I will write the file."})"}},
      {fixtures::kReasoning, {R"({"type":"thinking","messageId":"m","text":"Thinking it over."})"}},
      {fixtures::kClosingText, {R"({"type":"textDelta","messageId":"m","text":"The file is written."})"}},
      {fixtures::kWrite, fixtures::kWriteItems},
      {fixtures::kBashRefused, fixtures::kBashRefusedItems},
      {fixtures::kStepFinish, {fixtures::kStepFinishUsage}},
      {R"({"type":"text","part":{"text":"  \n "}})", {}},
      {R"({"type":"tool_use","part":{"callID":"c1","tool":"todowrite","state":{"status":"completed","input":{"todos":[)"
       R"({"content":"a","status":"completed"},{"content":"b","status":"in_progress"},{"content":"c","status":"pending"}]},"time":{"start":7}}}})",
       {R"({"type":"toolStarted","messageId":"m","tool":{"id":"c1","name":"TodoWrite","summary":"","status":"running","subagent":null,"parent":null,"startedAt":7,"endedAt":null}})",
        R"({"type":"toolFinished","messageId":"m","toolId":"c1","isError":false})",
        R"({"type":"planUpdated","messageId":"m","steps":[{"text":"a","status":"done"},{"text":"b","status":"running"},)"
        R"({"text":"c","status":"pending"}]})"}},
      {R"({"type":"tool_use","part":{"id":"p2","tool":"github_issue","state":{"status":"error","error":"no","input":{"path":"/elsewhere/x"},"time":{"start":5}}}})",
       {R"({"type":"toolStarted","messageId":"m","tool":{"id":"p2","name":"github_issue","summary":"/elsewhere/x","status":"running","subagent":null,"parent":null,"startedAt":5,"endedAt":null}})",
        R"({"type":"toolFinished","messageId":"m","toolId":"p2","isError":true,"output":"no"})"}},
      {R"({"type":"tool_use","part":{"tool":"bash","state":{}}})", {}},
      {R"({"type":"error","error":{"name":"APIError","data":{"message":"Bad key"}}})", {"failed Bad key"}},
      {R"({"type":"error","error":{"name":"ProviderInitError"}})", {"failed ProviderInitError"}},
      {R"({"type":"error","error":{}})", {"failed OpenCode reported an error"}},
      {R"({"type":"error","error":{"name":"MessageAbortedError","data":{"message":"Aborted"}}})", {}},
      {R"({"type":"step_start","sessionID":""})", {}},
      {R"({"type":"step_finish","part":{"tokens":{"input":1}}})", {}},
      {R"({"type":"mystery"})", {}},
  };
  for (const auto& c : cases) {
    auto line = json::parse(c.line);
    // A case that is not valid JSON ends the test here, before the result is dereferenced below.
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(items_of(*line, spec), c.items) << c.line;
  }
  // A turn that resumes the session does not save it again.
  spec.session = fixtures::kSession;
  // The line that gave the session item in the table gives nothing now; only the spec has changed.
  EXPECT_TRUE(parse(*json::parse(fixtures::kStepStart), spec, "m").empty());
}

}  // namespace
}  // namespace quorbelin::provider::opencode::run
