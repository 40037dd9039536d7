/*
 * Checks both directions of the text exchanged with the bridge. Request, steering and answer lines
 * are compared as exact strings, so a change in key order, spacing or a default value fails a
 * test. Request lines are also fed to bridge::read_request, which holds the writer and the
 * bridge's reader to one format. Event lines go the other way through parse_serve, and the
 * resulting items are compared as texts or field by field. Each test builds its own data, so the
 * tests may run in any order.
 */
#include "provider/opencode/serve.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provider/opencode/protocol.h"
#include "provider/opencode/test_items.h"

namespace quorbelin::provider::opencode::serve {
namespace {

using parsed::Parsed;
using permissions::decide::Target;
using permissions::types::PermissionKind;
using threads::messages::AttachmentKind;
using threads::messages::Question;
using threads::types::AccessMode;

// The parse result is dereferenced without a check, so each literal given here has to be valid
// JSON.
Json line(std::string_view text) { return *json::parse(text); }

// The smallest turn the tests need; fields not set here keep their defaults, which the first
// golden line shows as null, 0 or "build". The folder "/p" matters to the event tests, where paths
// under it come out relative: "/p/src/a.rs" becomes "src/a.rs".
spec::TurnSpec spec_of(std::string_view prompt, std::span<const Attachment> attachments = {}) {
  spec::TurnSpec spec;
  spec.root = "/p";
  spec.thread_id = "t";
  spec.prompt = prompt;
  spec.attachments = attachments;
  spec.opencode_major = 2;
  return spec;
}

// ---- the request line -----------------------------------------------------------------------------

TEST(BridgeRequest, GoldenLines) {
  // One attachment of each kind, because they are treated differently: all three are listed in the
  // text, but only the image's path goes into "files".
  std::vector<Attachment> files{{AttachmentKind::Image, "/p/a.png", "a.png"},
                                {AttachmentKind::File, "/p/b.txt", "b.txt"},
                                {AttachmentKind::Folder, "/p/src", "src"}};
  // The rules of a turn with default access and no plan mode. They are spelled out in full because
  // their order is part of the expected string.
  const std::string six =
      R"([{"action":"edit","effect":"ask","resource":"*"},{"action":"shell","effect":"ask","resource":"*"},)"
      R"({"action":"external_directory","effect":"ask","resource":"*"},{"action":"webfetch","effect":"ask","resource":"*"},)"
      R"({"action":"*_*","effect":"ask","resource":"*"},{"action":"doom_loop","effect":"allow","resource":"*"}])";
  // Builds the second list from the first. substr(1) drops the opening bracket, which the new
  // prefix supplies again together with an allow rule for everything, so that rule stands first.
  std::string eight = R"([{"action":"*","effect":"allow","resource":"*"},)" + six.substr(1);
  // size() - 1 is the index of the closing bracket, so the edit denial becomes the last rule: 1 +
  // 6 + 1 = 8. Full access and plan mode are set together below, and this is the list they give in
  // combination.
  eight.insert(eight.size() - 1, R"(,{"action":"edit","effect":"deny","resource":"*"})");

  spec::TurnSpec plain = spec_of("Fix it");
  // Values that are not set are still written, as null, 0 or an empty list, rather than left out.
  EXPECT_EQ(bridge_request(plain, "/bin/opencode"),
            R"({"agent":"build","bin":"/bin/opencode","command":null,"compactWindow":0,"effort":null,"files":[],)"
            R"("model":null,"permissions":)" + six + R"(,"root":"/p","sessionId":null,"systemPrompt":null,"text":"Fix it"})");

  spec::TurnSpec full = spec_of("Look", files);
  full.access_mode = AccessMode::FullAccess;
  full.plan_mode = true;
  full.session = "ses_1";
  full.model = "anthropic/claude";
  full.effort = "high";
  full.instructions = "Be brief.";
  full.compaction_window = 90000;
  // A program that was not found is written as an empty string, not as null. The attachment list
  // follows the prompt after a blank line, and the image appears both there and in "files".
  EXPECT_EQ(bridge_request(full, ""),
            R"({"agent":"plan","bin":"","command":null,"compactWindow":90000,"effort":"high","files":["/p/a.png"],)"
            R"("model":"anthropic/claude","permissions":)" + eight +
                R"(,"root":"/p","sessionId":"ses_1","systemPrompt":"Be brief.",)"
                R"x("text":"Look\n\nAttached:\n- /p/a.png (image)\n- /p/b.txt (file)\n- /p/src (folder)"})x");
}

// Covers where a message stops being a command. Space before the slash and around the text is
// dropped, and the wide space U+3000 ends a name just as a plain one does. "/usr/bin/x --help"
// stays a message because the name would hold a slash, "/ compact" and "/" because the name would
// be empty. The same "/goal" text is a command without an attachment and a plain message with one.
TEST(BridgeRequest, SlashCommands) {
  std::vector<Attachment> one{{AttachmentKind::File, "/p/b.txt", "b.txt"}};
  struct Case {
    const char* text;
    std::span<const Attachment> attachments;
    const char* command;  // the written value
  } cases[] = {
      {"/compact", {}, R"({"name":"compact","text":""})"},
      {"  /goal  ship it now  ", {}, R"({"name":"goal","text":"ship it now"})"},
      {"  /goal  ship it now  ", one, "null"},
      {"/review\u3000all of it", {}, R"({"name":"review","text":"all of it"})"},
      {"/usr/bin/x --help", {}, "null"},
      {"/ compact", {}, "null"},
      {"/", {}, "null"},
      {"compact", {}, "null"},
  };
  for (const auto& c : cases) {
    auto request = bridge::read_request(bridge_request(spec_of(c.text, c.attachments), "/o"));
    ASSERT_TRUE(request) << request.error();
    // A missing command becomes a null value, which is written as "null", so one column of strings
    // can express both outcomes.
    Json command = request->command ? json::to_value(*request->command) : Json();
    EXPECT_EQ(json::write(command), c.command) << c.text;
  }
}

// The text passed in already names the attachments, so it has to come out unchanged: the plain
// file "/p/b" is neither added to the text nor put in "files".
TEST(BridgeRequest, SteeringLineCarriesOnlyImages) {
  std::vector<Attachment> files{{AttachmentKind::Image, "/p/a.png", "a.png"}, {AttachmentKind::File, "/p/b", "b"}};
  EXPECT_EQ(steer_line("more\n\nAttached:\n- /p/a.png (image)", files),
            R"x({"files":["/p/a.png"],"text":"more\n\nAttached:\n- /p/a.png (image)","type":"steer"})x");
}

// ---- the strict reader ----------------------------------------------------------------------------

TEST(BridgeRequest, TheBridgeReadsStrictly) {
  // The fields that suffice for an accepted request, without the braces, so that a case can append
  // a field or leave the object open. The appended "files":"a.png" is reported as a duplicate
  // although its type is wrong too; the case after it shows the type error when the field occurs
  // once. An unknown field such as "debug" is ignored, and a trailing newline is accepted.
  const std::string base = R"("agent":"build","bin":"/o","files":[],"permissions":[],"root":"/p","text":"hi")";
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  } cases[] = {
      {"{}", "missing field `agent`"},
      {"{" + base + "}\n", ""},
      {R"({"agent":"build","bin":"/o","permissions":[],"root":"/p","text":"hi"})", "missing field `files`"},
      {"{" + base + R"(,"text":"again"})", "duplicate field `text`"},
      {"{" + base + R"(,"debug":true})", ""},
      {"{" + base + R"(,"compactWindow":-1})", "invalid value"},
      {"{" + base + R"(,"command":{"name":"x"}})", "missing field `text`"},
      {"{" + base + R"(,"files":"a.png"})", "duplicate field `files`"},
      {R"({"agent":"build","bin":"/o","files":"a","permissions":1,"root":"/p","text":"hi"})", "invalid type"},
      {"{" + base, "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto request = bridge::read_request(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(request) << c.line << ": " << request.error();
      // The accepted cases leave out these optional fields, so the reader has to fill in the
      // defaults itself.
      EXPECT_EQ(request->session_id, std::nullopt);
      EXPECT_EQ(request->command, std::nullopt);
      EXPECT_EQ(request->compact_window, 0u);
      EXPECT_EQ(request->system_prompt, std::nullopt);
    } else {
      ASSERT_FALSE(request) << c.line;
      // Only a part of the message is compared, so the reader may add details around it.
      EXPECT_NE(request.error().find(c.error), std::string::npos) << c.line << ": " << request.error();
    }
  }
  // What the application writes, the bridge reads back unchanged.
  spec::TurnSpec spec = spec_of("/goal x");
  // With a session and a slash command set, the round trip covers a filled string and a nested
  // object as well as the null fields.
  spec.session = "ses_9";
  auto back = bridge::read_request(bridge_request(spec, "/o"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(bridge::write_request(*back), bridge_request(spec, "/o"));
  EXPECT_EQ(bridge::input_kind(line(R"({"type":"interrupt"})")), bridge::InputKind::Interrupt);
  // An unknown type gives no kind rather than an error.
  EXPECT_EQ(bridge::input_kind(line(R"({"type":"nudge"})")), std::nullopt);
}

// ---- answers --------------------------------------------------------------------------------------

TEST(ApprovalReply, LinesPerKindOfRequest) {
  // The 7 is not a question id and gets no answer list. "q0" has no answer but still yields an
  // empty list, so the result is [[],["Yes"]] and "Yes" stays in the place of its question.
  Json question{{"kind", "question"}, {"requestID", "que_1"}, {"questions", {"q0", 7, "q1"}}};
  // The fields show how the stored type shapes the answer: "pick" is a multiselect and keeps its
  // list, while "name" has two values joined to "x, y". "skip" has an empty answer and is left
  // out, as is the field without a key.
  Json form{{"kind", "form"},
            {"requestID", "frm_1"},
            {"fields", {{{"key", "pick"}, {"type", "multiselect"}}, {{"key", "name"}, {"type", "text"}},
                        {{"key", "skip"}, {"type", nullptr}}, {{"type", "text"}}}}};
  // One set of answers serves all cases; entries whose id the request does not name have no effect
  // on the line.
  Answers some{{"q1", {"Yes"}}, {"pick", {"a", "b"}}, {"name", {"x", "y"}}, {"skip", {}}};
  // A request without a kind is answered as a permission, and a missing request id is written as
  // null.
  struct Case {
    Json request;
    bool allowed;
    const char* line;
  } cases[] = {
      {Json{{"kind", "permission"}, {"requestID", "per_1"}}, true,
       R"({"decision":"once","requestID":"per_1","type":"permission"})"},
      {Json{{"kind", "permission"}, {"requestID", "per_1"}}, false,
       R"({"decision":"reject","requestID":"per_1","type":"permission"})"},
      {Json{{"requestID", "per_2"}}, true, R"({"decision":"once","requestID":"per_2","type":"permission"})"},
      {question, true, R"({"answers":[[],["Yes"]],"requestID":"que_1","type":"question"})"},
      {question, false, R"({"requestID":"que_1","type":"question_reject"})"},
      {form, true, R"({"answer":{"name":"x, y","pick":["a","b"]},"requestID":"frm_1","type":"form"})"},
      {Json{{"kind", "form"}}, false, R"({"requestID":null,"type":"form_cancel"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_reply(c.request, c.allowed, some), c.line) << c.request.dump();
  // Allowing a form without any answers still submits it, with an empty object; only a refusal
  // cancels it.
  EXPECT_EQ(approval_reply(form, true, {}), R"({"answer":{},"requestID":"frm_1","type":"form"})");
  EXPECT_EQ(answer_line(1, form, true, some), std::nullopt) << "the run mode cannot be answered";
  EXPECT_EQ(answer_line(2, form, false, {}), R"({"requestID":"frm_1","type":"form_cancel"})");
}

// ---- event lines ----------------------------------------------------------------------------------

// The items of a line as texts (testing::describe).
std::vector<std::string> items_of(std::string_view text) {
  // Stays empty when the line yields no items, which is what the cases expecting {} rely on.
  std::vector<std::string> out;
  for (Parsed& item : parse_serve(line(text), spec_of("x"), "m")) out.push_back(testing::describe(std::move(item)));
  return out;
}

TEST(ParseServe, EventTable) {
  using V = std::vector<std::string>;
  // In the usage texts the numbers after the id are input, cache read, cache write, output and
  // context. For "s1" output is 5 + 2 = 7 with the reasoning added, and context is 10 + 100 + 3 =
  // 113 without it. In "s2" the fraction 1.5 and the negative -4 count as 0, leaving only the 2 of
  // reasoning. A step without an id gives no usage item. A command list that is not an array still
  // gives an item with no commands, whereas entries with a blank or missing name are dropped one
  // by one.
  struct Case {
    const char* line;
    V items;
  } cases[] = {
      {R"({"type":"bridge.error","message":"boom"})", {"failed boom"}},
      {R"({"type":"session.execution.failed","data":{"error":{"data":{"message":"deep"}}}})", {"failed deep"}},
      {R"({"type":"session.execution.failed","data":{"error":"plain"}})", {"failed plain"}},
      {R"({"type":"session.execution.failed"})", {"failed OpenCode reported an error"}},
      {R"({"type":"bridge.commands","commands":[{"name":" init ","description":" Set up "},{"name":"  "},{"name":"x","description":""},{"description":"d"}]})",
       {"commands init=Set up x=-"}},
      {R"({"type":"bridge.commands","commands":{}})", {"commands"}},
      {R"({"type":"bridge.session","sessionID":"ses_1"})", {"session ses_1"}},
      {R"({"type":"bridge.session","data":{"sessionID":"ses_2"}})", {"session ses_2"}},
      {R"({"type":"bridge.session","sessionID":""})", {}},  // an empty id is never kept
      {R"({"type":"bridge.session_lost"})", {"session lost"}},
      {R"({"type":"bridge.steered"})", {"steered"}},
      {R"({"type":"bridge.steer_rejected","message":"busy"})", {"steer rejected busy"}},
      {R"({"type":"session.text.delta","data":{"delta":"Hi"}})", {R"({"type":"textDelta","messageId":"m","text":"Hi"})"}},
      {R"({"type":"session.text.delta","data":{"delta":""}})", {}},
      {R"({"type":"session.reasoning.delta","data":{"delta":"Hm"}})", {R"({"type":"thinking","messageId":"m","text":"Hm"})"}},
      {R"({"type":"session.step.ended","id":"s1","data":{"tokens":{"input":10,"output":5,"reasoning":2,"cache":{"read":100,"write":3}}}})",
       {"usage s1 10 100 3 7 113"}},
      {R"({"type":"session.step.ended","data":{"tokens":{"input":10}}})", {}},
      {R"({"type":"session.step.ended","id":"s2","data":{"tokens":{"input":1.5,"output":-4,"reasoning":2}}})",
       {"usage s2 0 0 0 2 0"}},
      {R"({"type":"session.compaction.started"})", {"compacting"}},
      {R"({"type":"session.unknown"})", {}},
      {R"({"data":{}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(items_of(c.line), c.items) << c.line;
}

// A finished tool can give a second item, and the order is fixed: the result first, then the
// touched file or the new plan. The failed write reports no touched file. A call without a name
// starts nothing, and a success without content has no "output" key at all. Plan steps are
// translated, so "completed" becomes "done".
TEST(ParseServe, ToolEvents) {
  using V = std::vector<std::string>;
  struct Case {
    const char* line;
    V items;
  } cases[] = {
      {R"({"type":"session.tool.called","data":{"id":"c1","name":"bash","input":{"command":"ls  -la"}}})",
       {R"({"type":"toolStarted","messageId":"m","tool":{"id":"c1","name":"Bash","summary":"ls -la","status":"running","subagent":null,"parent":null,"startedAt":null,"endedAt":null}})"}},
      {R"({"type":"session.tool.called","data":{"id":"c1","name":"read","input":{"filePath":"/p/src/a.rs"}}})",
       {R"({"type":"toolStarted","messageId":"m","tool":{"id":"c1","name":"Read","summary":"src/a.rs","status":"running","subagent":null,"parent":null,"startedAt":null,"endedAt":null}})"}},
      {R"({"type":"session.tool.called","data":{"id":"c1"}})", {}},
      {R"({"type":"session.tool.success","data":{"id":"c2","name":"write","input":{"filePath":"/p/new.txt"},"content":[{"text":"Wrote file"}]}})",
       {R"({"type":"toolFinished","messageId":"m","toolId":"c2","isError":false,"output":"Wrote file"})",
        R"({"type":"fileTouched","messageId":"m","path":"new.txt"})"}},
      {R"({"type":"session.tool.failed","data":{"id":"c2","name":"write","input":{"filePath":"/p/new.txt"},"error":{"message":"denied"}}})",
       {R"({"type":"toolFinished","messageId":"m","toolId":"c2","isError":true,"output":"denied"})"}},
      {R"({"type":"session.tool.success","data":{"id":"c3","name":"todowrite","input":{"todos":[{"content":"a","status":"completed"}]}}})",
       {R"({"type":"toolFinished","messageId":"m","toolId":"c3","isError":false})",
        R"({"type":"planUpdated","messageId":"m","steps":[{"text":"a","status":"done"}]})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(items_of(c.line), c.items) << c.line;
}

TEST(ParseServe, PermissionQuestionAndFormRequests) {
  // Uses EXPECT rather than ASSERT because a fatal assertion can only stand in a function
  // returning void. Callers therefore check the returned optional, which is empty when there is no
  // item or the first one is of another kind.
  auto request_of = [](std::string_view text) {
    // The event and the turn are temporaries that end with this statement, while the items are
    // read after it, so an item must not refer back into them.
    auto items = parse_serve(line(text), spec_of("x"), "m");
    EXPECT_EQ(items.size(), 1u) << text;
    auto* r = items.empty() ? nullptr : items[0].get_if<Parsed::ApprovalRequest>();
    return r ? std::optional(*r) : std::nullopt;
  };
  // Resources that are not texts or are blank are dropped, so the web fetch keeps one of its
  // three. A web search shares the title "Use the web" but has no target. An MCP tool without
  // resources is its own target, and a request without an action falls back to the title "act".
  struct Permission {
    const char* line;
    const char* title;
    std::optional<Target> target;
  } permissions[] = {
      {R"({"type":"permission.asked","data":{"id":"p1","action":"webfetch","resources":["https://a.b",3,"  "]}})",
       "Use the web", Target{PermissionKind::Web, {"https://a.b"}}},
      {R"({"type":"permission.v2.asked","data":{"id":"p1","action":"websearch","resources":["q"]}})", "Use the web",
       std::nullopt},
      {R"({"type":"permission.asked","data":{"id":"p1","action":"github_create_issue"}})", "github_create_issue",
       Target{PermissionKind::Mcp, {"github_create_issue"}}},
      {R"({"type":"permission.asked","data":{"id":"p1"}})", "act", std::nullopt},
      {R"({"type":"permission.asked","data":{"id":"p1","action":"shell","resources":["ls","pwd"]}})", "Run a command",
       Target{PermissionKind::Command, {"ls", "pwd"}}},
  };
  for (const auto& p : permissions) {
    auto r = request_of(p.line);
    ASSERT_TRUE(r) << p.line;
    EXPECT_EQ(r->title, p.title);
    EXPECT_EQ(r->target, p.target) << p.line;
    // This is the value approval_reply takes later, so the event's "id" has to be stored under
    // "requestID" for the answer to name the right request.
    EXPECT_EQ(r->reply_context, (Json{{"kind", "permission"}, {"requestID", "p1"}}));
  }
  EXPECT_EQ(request_of(R"({"type":"permission.asked","data":{"id":"p1","action":"shell","resources":["ls","pwd"]}})")->detail,
            "ls, pwd");
  // The whole command, not a shortened line: the person answers for all of it.
  EXPECT_EQ(request_of(R"({"type":"permission.asked","data":{"id":"p1","action":"shell","resources":["echo  a &&\n rm -f keep.txt"]}})")->detail,
            "echo  a &&\n rm -f keep.txt");
  // Without an id no answer could name the request, so no approval is created.
  EXPECT_TRUE(parse_serve(line(R"({"type":"permission.asked","data":{"action":"edit"}})"), spec_of("x"), "m").empty());

  auto q = request_of(
      R"({"type":"question.asked","data":{"id":"que_1","questions":[{"header":"H","question":"Which?","options":[{"label":"A","description":"a"}],"multiple":true},{"question":5}]}})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->title, "Question");
  EXPECT_EQ(q->detail, "Which?");
  // Ids come from the position in the list. The second entry has no usable text but keeps its
  // place as "q1", so the answers still line up with the questions asked.
  EXPECT_EQ(q->questions, (std::vector<Question>{{"q0", "H", "Which?", {{"A", "a"}}, true}, {"q1", "", "", {}, false}}));
  EXPECT_EQ(q->reply_context, (Json{{"kind", "question"}, {"questions", {"q0", "q1"}}, {"requestID", "que_1"}}));
  EXPECT_EQ(q->target, std::nullopt);

  auto f = request_of(
      R"({"type":"form.created","data":{"form":{"id":"frm_1","fields":[{"key":"k","title":"T","type":"multiselect","options":[{"label":"x"}]},{"key":"h","hidden":true},{"title":"no key"},{"key":"d","title":"T2","description":"D2"}]}}})");
  ASSERT_TRUE(f);
  // Hidden fields and fields without a key are not asked. "k" has no description, so its title
  // serves as both heading and question, while "d" uses its own description.
  EXPECT_EQ(f->questions, (std::vector<Question>{{"k", "T", "T", {{"x", ""}}, true}, {"d", "T2", "D2", {}, false}}));
  EXPECT_EQ(f->detail, "T");
  // The stored fields match the questions shown, each with its type, since the type decides
  // whether the answer is a list or joined text. A missing type is kept as null.
  EXPECT_EQ(f->reply_context, (Json{{"fields", {{{"key", "k"}, {"type", "multiselect"}}, {{"key", "d"}, {"type", nullptr}}}},
                                    {"kind", "form"},
                                    {"requestID", "frm_1"}}));
  // A form with nothing to show still gives a request, so the program can receive an answer or a
  // cancellation. Its fields are an empty array, not null.
  auto hidden = request_of(R"({"type":"form.created","data":{"form":{"id":"frm_2","fields":[{"key":"h","hidden":true}]}}})");
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->questions.empty());
  EXPECT_EQ(hidden->detail, "");
  EXPECT_EQ(hidden->reply_context["fields"], Json::array());
}

}  // namespace
}  // namespace quorbelin::provider::opencode::serve
