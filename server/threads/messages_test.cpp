/*
 * Checks the JSON form of the message records and the functions that apply agent events to them.
 * The first half reads literal JSON through json::from_text and compares the text written back, or
 * the exact wording of a refusal, so key order, default values and error texts are all pinned
 * here. The second half starts from a small streaming message, applies event functions in the
 * order a reply would see them, with made-up times, and inspects the fields or the JSON of the
 * parts. Text parts come up in both halves, since a part may be a slice of its message's text and
 * must still read, compare and write as if it held its own.
 */
#include "threads/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/record.h"
#include "threads/test_messages.h"

namespace quorbelin::threads::messages {
namespace {

// A failed parse is recorded but does not stop the test: the caller goes on with a default T, so
// its later expectations may fail as well. The error text is only evaluated when the check fails,
// because gtest skips the streamed operands on success.
template <class T>
T read(std::string_view text) {
  auto r = json::from_text<T>(text);
  EXPECT_TRUE(r) << text << ": " << r.error();
  return r ? *r : T{};
}

// Reads, then writes back: (input, expected output) pairs per record type.
template <class T>
void expect_rewrites(std::initializer_list<std::pair<const char*, const char*>> cases) {
  for (const auto& [in, out] : cases) EXPECT_EQ(json::to_text(read<T>(in)), out) << in;
}

// Takes pairs of input and the full error text. The match is exact, so rewording a reader's
// message breaks these cases.
template <class T>
void expect_refused(std::initializer_list<std::pair<const char*, const char*>> cases) {
  for (const auto& [in, error] : cases) {
    auto r = json::from_text<T>(in);
    // ASSERT rather than EXPECT, because error() below needs a failed result. It returns from this
    // helper only: the remaining pairs of the call are skipped while the calling test carries on.
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), error) << in;
  }
}

// ---- JSON form ------------------------------------------------------------------------------

TEST(Message, RequiredKeysAloneGiveDefaultsAndTwentyKeysWithoutChecks) {
  // "pinned" is not a key of the record; it is skipped on reading and does not come back on
  // writing.
  auto m = read<Message>(R"({"id":"m","role":"assistant","text":"","createdAt":5,"status":"streaming","pinned":1})");
  EXPECT_EQ(m.role, Role::Assistant);
  EXPECT_EQ(m.status, MessageStatus::Streaming);
  EXPECT_EQ(json::to_text(m),
            R"({"id":"m","role":"assistant","text":"","createdAt":5,"status":"streaming","tools":[],"plan":[],)"
            R"("files":[],"error":null,"approvals":[],"attachments":[],"steer":false,"queued":false,)"
            R"("background":[],"cutOff":false,"refusal":null,"parts":[],"finishedAt":null,"usage":null,)"
            R"("turn":null})");
  // The fields not named here keep their defaults. Of those, durationMs, failures and enabled are
  // still written, while command, tests, output and note are none and leave no key.
  m.checks = TurnChecks{.status = CheckStatus::Passed, .at = 9};
  std::string text = json::to_text(m);
  EXPECT_TRUE(text.ends_with(R"("turn":null,"checks":{"status":"passed","durationMs":0,"failures":[],"enabled":false,"at":9}})"))
      << text;
}

TEST(Message, RefusesWithTheReaderWording) {
  // A key that may be left out may still not be null: "tools" and "steer" have defaults when
  // absent, yet null is refused for both. Enum values must be the lower-case JSON names, so
  // "User", which is the display name, fails. A struct given as an array is refused at the top
  // level and also when nested, as "turn" shows.
  expect_refused<Message>({
      {R"({"id":"m","role":"user","text":"","createdAt":5})", "missing field `status`"},
      {R"(["m","user","",5,"complete"])", "invalid type: sequence, expected struct Message"},
      {R"({"id":"m","role":"user","text":"","createdAt":5,"status":"complete","turn":["a","b"]})",
       "invalid type: sequence, expected struct TurnTrees"},
      {R"({"id":"m","role":"User","text":"","createdAt":5,"status":"complete"})",
       "unknown variant `User`, expected one of `user`, `assistant`"},
      {R"({"id":"m","role":"user","text":"","createdAt":-5,"status":"complete"})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"id":"m","role":"user","text":"","createdAt":5,"status":"complete","id":"n"})", "duplicate field `id`"},
      {R"({"id":"m","role":"user","text":"","createdAt":5,"status":"complete","tools":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"m","role":"user","text":"","createdAt":5,"status":"complete","steer":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"m","role":"user","text":"","createdAt":5,"status":"complete","usage":{"input":1,"cacheRead":1,"cacheWrite":1,"output":1}})",
       "missing field `context`"},
      {R"({"id":"m","role":"user","text":"","createdAt":5,"status":"complete","refusal":{"category":"x"}})",
       "missing field `explanation`"},
      {R"({"id":"m","role":"user","text":"","createdAt":5,"status":"complete","attachments":[{"kind":"file","path":"/a"}]})",
       "missing field `name`"},
      {R"({"id":"m","role":"user","text":"","createdAt":5,"status":"complete","attachments":[{"kind":"dir","path":"/a","name":"a"}]})",
       "unknown variant `dir`, expected one of `image`, `file`, `folder`"},
  });
  expect_rewrites<Refusal>({{R"({"explanation":"no"})", R"({"category":null,"explanation":"no"})"}});
}

TEST(ToolCall, WritesOptionalKeysByTheirRules) {
  // Absent optional keys follow two rules here. subagent, parent, startedAt and endedAt are
  // written as null, whereas output, childThreadId and lines are left out, even when the input
  // said null. The second input has its keys in reverse, which shows that the written order is the
  // record's own and not the input's.
  expect_rewrites<ToolCall>({
      {R"({"id":"c","name":"Bash","summary":"","status":"running","output":null})",
       R"({"id":"c","name":"Bash","summary":"","status":"running","subagent":null,"parent":null,"startedAt":null,"endedAt":null})"},
      {R"({"lines":{"removed":2,"added":1},"childThreadId":"t2","output":"ok","endedAt":3,"startedAt":2,"parent":"p",)"
       R"("subagent":{"kind":"Explore","description":"look"},"status":"done","summary":"s","name":"Task","id":"c"})",
       R"({"id":"c","name":"Task","summary":"s","status":"done","subagent":{"kind":"Explore","description":"look",)"
       R"("model":null,"prompt":null},"parent":"p","startedAt":2,"endedAt":3,"output":"ok","childThreadId":"t2",)"
       R"("lines":{"added":1,"removed":2}})"},
  });
  // 4294967296 is 2^32, one more than a u32 can hold, so it is refused rather than wrapped to 0.
  expect_refused<ToolCall>({
      {R"({"id":"c","name":"Bash","status":"done"})", "missing field `summary`"},
      {R"({"id":"c","name":"Bash","summary":"","status":"completed"})",
       "unknown variant `completed`, expected one of `pending`, `running`, `done`, `error`"},
      {R"({"id":"c","name":"E","summary":"","status":"done","lines":{"added":4294967296,"removed":0}})",
       "invalid value: integer `4294967296`, expected u32"},
  });
  expect_refused<PlanStep>({{R"({"text":"a","status":"completed"})",
                             "unknown variant `completed`, expected one of `pending`, `running`, `done`, `error`"}});
}

TEST(MessagePart, TagFirstOnOutputAnywhereOnInput) {
  // The tag may come after the fields it governs, so the reader cannot depend on seeing it first.
  // Keys that belong to another kind of part are dropped, as with the "text" of the tool part. An
  // open thinking part writes endedAt as null, but a compaction without a summary writes no
  // summary key at all.
  expect_rewrites<MessagePart>({
      {R"({"text":"x","type":"text"})", R"({"type":"text","text":"x"})"},
      {R"({"startedAt":1,"text":"hm","type":"thinking"})", R"({"type":"thinking","text":"hm","startedAt":1,"endedAt":null})"},
      {R"({"type":"thinking","text":"hm","startedAt":1,"endedAt":2})", R"({"type":"thinking","text":"hm","startedAt":1,"endedAt":2})"},
      {R"({"id":"c","type":"tool","text":"ignored"})", R"({"type":"tool","id":"c"})"},
      {R"({"type":"plan","text":"1. a"})", R"({"type":"plan","text":"1. a"})"},
      {R"({"type":"approval","id":"a"})", R"({"type":"approval","id":"a"})"},
      {R"({"type":"compaction"})", R"({"type":"compaction"})"},
      {R"({"type":"compaction","summary":null})", R"({"type":"compaction"})"},
      {R"({"summary":"s","type":"compaction"})", R"({"type":"compaction","summary":"s"})"},
  });
  // A default MessagePart holds a TextPart, the variant's first alternative, so this confirms that
  // the tag picked the alternative.
  EXPECT_TRUE(std::holds_alternative<CompactionPart>(read<MessagePart>(R"({"type":"compaction"})")));
  expect_refused<MessagePart>({
      {R"({"type":"thinking","text":"hm"})", "missing field `startedAt`"},
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":"image","text":"x"})",
       "unknown variant `image`, expected one of `text`, `thinking`, `tool`, `plan`, `approval`, `compaction`"},
      {R"({"type":"text","text":"x","type":"text"})", "duplicate field `type`"},
      {R"({"type":"text","text":"x","text":"y"})", "duplicate field `text`"},
  });
}

TEST(Approval, WritesOnlyWhatItHolds) {
  // Empty lists, false and null leave no key in the output. In the second case the answers come
  // out as q1 before q2 because they live in a std::map sorted by question id, while the texts
  // inside one answer keep their given order, "z" before "a".
  expect_rewrites<Approval>({
      {R"({"id":"a","title":"Run","detail":"ls","status":"pending","auto":false,"questions":[],"kind":null})",
       R"({"id":"a","title":"Run","detail":"ls","status":"pending"})"},
      {R"({"secret":{"status":"saved"},"auto":true,"rule":{"scope":{"type":"project","projectId":"p"},"ruleId":"r"},)"
       R"("suggestions":["git status"],"kind":"command","answers":{"q2":["b"],"q1":["z","a"]},)"
       R"("questions":[{"id":"q1","header":"","question":"Which?","options":[{"label":"z","description":""}],"multiSelect":true}],)"
       R"("status":"allowed","detail":"d","title":"t","id":"a"})",
       R"({"id":"a","title":"t","detail":"d","status":"allowed",)"
       R"("questions":[{"id":"q1","header":"","question":"Which?","options":[{"label":"z","description":""}],"multiSelect":true}],)"
       R"("answers":{"q1":["z","a"],"q2":["b"]},"kind":"command","suggestions":["git status"],)"
       R"("rule":{"scope":{"type":"project","projectId":"p"},"ruleId":"r"},"auto":true,"secret":{"status":"saved"}})"},
  });
  auto a = read<Approval>(R"({"id":"a","title":"t","detail":"d","status":"denied"})");
  EXPECT_TRUE(a.questions.empty() && a.answers.empty() && a.suggestions.empty());
  EXPECT_FALSE(a.auto_ || a.kind || a.rule || a.secret);
  // A question must state multiSelect even though the struct has a default for it, and a secret
  // must carry a status.
  expect_refused<Approval>({
      {R"({"id":"a","title":"t","detail":"d","status":"held"})",
       "unknown variant `held`, expected one of `pending`, `allowed`, `denied`"},
      {R"({"id":"a","title":"t","status":"pending"})", "missing field `detail`"},
      {R"({"id":"a","title":"t","detail":"d","status":"pending",)"
       R"("questions":[{"id":"q","header":"","question":"?","options":[]}]})",
       "missing field `multiSelect`"},
      {R"({"id":"a","title":"t","detail":"d","status":"pending","kind":"network"})",
       "unknown variant `network`, expected one of `edit`, `command`, `folder`, `web`, `mcp`, `screen`"},
      {R"({"id":"a","title":"t","detail":"d","status":"pending","secret":{"placeholder":"x"}})",
       "missing field `status`"},
  });
}

TEST(BackgroundTask, EveryKeyOptionalOptionalTextsWrittenAsNull) {
  // An empty object is a valid task and reads as stopped, not running.
  auto t = read<BackgroundTask>("{}");
  EXPECT_EQ(t.status, TaskStatus::Stopped);
  EXPECT_EQ(json::to_text(t),
            R"({"toolId":"","taskId":null,"runId":null,"kind":"","description":"","status":"stopped",)"
            R"("startedAt":0,"summary":null,"output":null})");
  // Defaults stand in for missing keys only: startedAt may be absent, but null is refused.
  expect_refused<BackgroundTask>({
      {R"({"status":"Running"})",
       "unknown variant `Running`, expected one of `running`, `waiting`, `done`, `failed`, `stopped`"},
      {R"({"startedAt":null})", "invalid type: null, expected u64"},
  });
  expect_rewrites<SubAgent>({{R"({"kind":"k","description":"d"})",
                              R"({"kind":"k","description":"d","model":null,"prompt":null})"}});
  expect_refused<SubAgent>({{R"({"kind":"k"})", "missing field `description`"}});
}

TEST(TurnChecks, LeavesOutFourOptionalKeysWhenNone) {
  expect_rewrites<TurnChecks>({
      {R"({"at":5,"status":"passed"})", R"({"status":"passed","durationMs":0,"failures":[],"enabled":false,"at":5})"},
      {R"({"status":"failed","command":"make test","durationMs":12,"tests":40,"failures":[{"name":"a"}],)"
       R"("output":"...","note":"n","enabled":true,"at":5})",
       R"({"status":"failed","command":"make test","durationMs":12,"tests":40,"failures":[{"name":"a","detail":""}],)"
       R"("output":"...","note":"n","enabled":true,"at":5})"},
  });
  // Names match by case, so "timedout" is not "timedOut". A failure needs its name, while a
  // missing detail reads as empty text, as the rewrite above shows.
  expect_refused<TurnChecks>({
      {R"({"status":"passed"})", "missing field `at`"},
      {R"({"at":5})", "missing field `status`"},
      {R"({"status":"timedout","at":5})",
       "unknown variant `timedout`, expected one of `running`, `passed`, `failed`, `timedOut`, `notRun`"},
      {R"({"status":"failed","at":5,"failures":[{"detail":"x"}]})", "missing field `name`"},
  });
  expect_refused<TurnTrees>({{R"({"before":"abc"})", "missing field `after`"}, {R"({"after":"abc"})", "missing field `before`"}});
  // The display name is a separate column of the enum table: NotRun shows as "NotRun" but is
  // stored as "notRun".
  EXPECT_EQ(json::display_name(CheckStatus::NotRun), "NotRun");
  EXPECT_EQ(json::display_name(TaskStatus::Waiting), "Waiting");
}

TEST(Message, WriteThenReadGivesEveryFieldBack) {
  // This proves only as much as full_message fills in. A field left at its default there would
  // compare equal even if writing or reading lost it, so a new field of Message needs a
  // non-default value in that helper.
  Message m = full_message();
  auto back = json::from_text<Message>(json::to_text(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  // Takes the same round trip through the value tree instead of text, as the two forms have their
  // own entry points.
  EXPECT_EQ(*json::from_value<Message>(json::to_value(m)), m);
}

TEST(Message, EqualityTakesEveryFieldIntoAccount) {
  Message m = full_message();
  // These changes rely on the shape of full_message: two differing tools, checks with a note, a
  // background task, an answer under "q" and a thinking part at index 1. Its times must also
  // differ from the 4 and 2 set here, or the change would do nothing and the check below would
  // fail. Background tasks count in equality although they are not stored.
  std::vector<std::function<void(Message&)>> changes = {
      [](Message& x) { x.background_tasks.clear(); },
      [](Message& x) { std::swap(x.tools[0], x.tools[1]); },
      [](Message& x) { x.checks->note.reset(); },
      [](Message& x) { x.background_tasks[0].started_at = 4; },
      [](Message& x) { x.approvals[0].answers["q"].pop_back(); },
      [](Message& x) { std::get<ThinkingPart>(x.parts[1]).ended_at = 2; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Starts from a fresh copy so that one change cannot hide another that has no effect on
    // equality.
    Message changed = m;
    changes[i](changed);
    EXPECT_NE(changed, m) << "change " << i;
  }
}

// A reply's text is held once: text parts are slices of it when they can be, and whether a part
// is a slice or holds its own text never shows in what the message writes or how it compares.
TEST(Message, TextPartsShareTheMessageTextAndWriteAsBefore) {
  // The two appends grow one part and the tool call ends it, so "!" starts a second one. Slices
  // count bytes: in UTF-8 the first text is 12 bytes long, two of them for "ü", and "!" is the
  // slice at 12 with size 1.
  Message streamed = Message{.id = "r", .role = Role::Assistant, .created_at = 1};
  append_text(streamed, "Hel", 2);
  append_text(streamed, "lo \"q\" ü", 3);
  start_tool(streamed, ToolCall{.id = "c1"}, 4);
  append_text(streamed, "!", 5);
  struct Case {
    const char* name;
    std::string text;
    std::vector<MessagePart> parts;  // each text part with its own text
    std::vector<bool> slices;        // which text parts a read-back message shares
  };
  // "Before. Hi" shares its part by counting back from the end: 10 bytes less 2 puts the slice at
  // 8. "One" and "Two" joined are not the tail of their text, so they are found one by one, at 0
  // and 5. "Working" does not occur in "Summary" and keeps its own text without stopping the next
  // part from sharing. "c" has nothing left to match after "ab". An empty part still counts as a
  // slice, of size 0.
  const std::vector<Case> cases = {
      {"streamed", "Hello \"q\" ü!", {TextPart{"Hello \"q\" ü"}, ToolPart{"c1"}, TextPart{"!"}}, {true, true}},
      {"text before the reply", "Before. Hi", {TextPart{"Hi"}}, {true}},
      {"parts apart in the text", "One\n\nTwo", {TextPart{"One"}, ToolPart{"t"}, TextPart{"Two"}}, {true, true}},
      {"a part not in the text", "Summary", {TextPart{"Working"}, TextPart{"Summary"}}, {false, true}},
      {"parts longer than the text", "ab", {TextPart{"ab"}, TextPart{"c"}}, {true, false}},
      {"an empty part", "x", {TextPart{""}, TextPart{"x"}}, {true, true}},
      {"no text parts", "plain", {PlanPart{"1. go"}}, {}},
      {"a long text", std::string(100, 'x'), {TextPart{std::string(60, 'x')}, TextPart{std::string(40, 'x')}}, {true, true}},
  };
  for (const auto& c : cases) {
    Message own{.id = "m", .role = Role::Assistant, .text = c.text, .created_at = 1, .parts = c.parts};
    const std::string written = json::to_text(own);  // what an owned part has always written
    // The parts written through the message must be the same bytes as the bare list writes. The
    // bare list can only serve as the expected value because its text parts own their text; a
    // slice has no text to give without its message.
    ASSERT_NE(written.find(R"("parts":)" + json::to_text(c.parts)), std::string::npos) << c.name;

    // This local hides the read helper for the rest of the loop body, so from_text is called
    // directly.
    Message read = *json::from_text<Message>(written);
    // The two messages hold their parts differently, one as slices and one with owned text, and
    // must still be equal. Comparing the part vectors directly would see the slice positions,
    // which is why the check on the parts below goes through owned_parts.
    EXPECT_EQ(read, own) << c.name;
    EXPECT_EQ(json::to_text(read), written) << c.name;
    EXPECT_EQ(json::to_value(read), json::to_value(own)) << c.name;
    EXPECT_EQ(parts_json(read), json::to_text(c.parts)) << c.name;
    EXPECT_EQ(owned_parts(read), c.parts) << c.name;
    std::vector<bool> slices;
    // Other kinds of part are passed over, so the expected flags line up with the text parts only
    // and "no text parts" expects an empty list.
    for (const auto& part : read.parts)
      if (const auto* t = std::get_if<TextPart>(&part)) {
        slices.push_back(t->is_slice());
        // A slice keeps no buffer of its own.
        if (t->is_slice()) {
          // Short texts fit the string's built-in buffer and pass either way. The long case has
          // parts of 60 and 40 bytes, beyond the inline size of the common standard libraries, so
          // a string that was merely cleared would usually keep its heap buffer and fail here.
          EXPECT_LE(t->text.capacity(), std::string().capacity()) << c.name;
        }
      }
    EXPECT_EQ(slices, c.slices) << c.name;
  }

  // Built by the events, the parts are slices from the start and write what the stored text holds.
  EXPECT_EQ(streamed.text, "Hello \"q\" ü!");
  EXPECT_TRUE(std::get<TextPart>(streamed.parts[0]).is_slice() && std::get<TextPart>(streamed.parts[2]).is_slice());
  EXPECT_TRUE(std::get<TextPart>(streamed.parts[0]).text.empty());
  EXPECT_EQ(parts_json(streamed), R"([{"type":"text","text":"Hello \"q\" ü"},{"type":"tool","id":"c1"},{"type":"text","text":"!"}])");
  // Swapping the slices for owned texts must change neither equality nor the JSON.
  Message same = streamed;
  same.parts = owned_parts(streamed);
  EXPECT_EQ(same, streamed);
  EXPECT_EQ(json::to_text(same), json::to_text(streamed));
  // The message text is left alone, so the inequality can only come from the part's own text, "?"
  // against "!".
  std::get<TextPart>(same.parts[2]).text = "?";
  EXPECT_NE(same, streamed);
}

// ---- effects of events ----------------------------------------------------------------------

Message reply() {
  return Message{.id = "r", .role = Role::Assistant, .created_at = 1, .status = MessageStatus::Streaming};
}

std::string parts_of(const Message& m) { return parts_json(m); }

TEST(Effects, TextAndThinkingBuildTheParts) {
  Message m = reply();
  // No start time is given, so the block starts at now, which is 10.
  add_thinking(m, "Let me ", std::nullopt, std::nullopt, 10);
  // While a block is open only the text of a further piece counts: the 99s are dropped, the start
  // stays 10 and the block stays open until the reply text at 12 closes it.
  add_thinking(m, "see.", 99, 99, 11);  // extends the open block
  append_text(m, "Hel", 12);            // closes it
  append_text(m, "lo", 13);
  start_tool(m, ToolCall{.id = "c1", .name = "Bash", .status = StepStatus::Running}, 14);
  append_text(m, "!", 15);
  // Both times are given, so the part is added already closed with 20 and 21, and the now of 16
  // goes unused.
  add_thinking(m, "more", 20, 21, 16);  // a finished block
  // The last part is thinking but closed, so this opens a new part instead of extending it. It
  // stays open, with endedAt null.
  add_thinking(m, "again", std::nullopt, std::nullopt, 17);
  // Thinking text stays out of the message text, which joins the text parts on both sides of the
  // tool call.
  EXPECT_EQ(m.text, "Hello!");
  EXPECT_EQ(parts_of(m),
            R"([{"type":"thinking","text":"Let me see.","startedAt":10,"endedAt":12},{"type":"text","text":"Hello"},)"
            R"({"type":"tool","id":"c1"},{"type":"text","text":"!"},{"type":"thinking","text":"more","startedAt":20,"endedAt":21},)"
            R"({"type":"thinking","text":"again","startedAt":17,"endedAt":null}])");
  ASSERT_EQ(m.tools.size(), 1u);
}

// An attempt the agent abandoned mid-stream: what it streamed after the mark goes, in the part it
// extended and in the parts it added; a tool call or approval that came meanwhile stays.
TEST(Effects, TakingBackAnAbandonedAttemptLeavesTheContentBeforeItsMark) {
  // The mark needs the length of the last part besides that of the message text. In "a part of its
  // own continued" the mark is text 0, parts 1, last part 3: the message text is empty, so only
  // the 3 says where to cut "Own cut". With the tool started meanwhile, "Let me think" is cut back
  // to "Let me" and the part holding "half" goes, but the end time 3 that the tool call gave the
  // thinking block remains.
  struct Case {
    const char* name;
    std::function<void(Message&)> before, attempt;
    const char* text;
    const char* parts;
  } cases[] = {
      {"text continued and a new thinking block",
       [](Message& m) { append_text(m, "Intro. ", 1); },
       [](Message& m) {
         append_text(m, "This reply will break off in the", 2);
         add_thinking(m, "hm", 3, std::nullopt, 3);
       },
       "Intro. ", R"([{"type":"text","text":"Intro. "}])"},
      {"a part of its own continued",
       [](Message& m) { m.parts.emplace_back(TextPart{"Own"}); },
       [](Message& m) { append_text(m, " cut", 2); },
       "", R"([{"type":"text","text":"Own"}])"},
      {"thinking continued, a tool started meanwhile",
       [](Message& m) { add_thinking(m, "Let me", 1, std::nullopt, 1); },
       [](Message& m) {
         add_thinking(m, " think", std::nullopt, std::nullopt, 2);
         start_tool(m, ToolCall{.id = "c1"}, 3);
         append_text(m, "half", 4);
       },
       "", R"([{"type":"thinking","text":"Let me","startedAt":1,"endedAt":3},{"type":"tool","id":"c1"}])"},
      {"nothing before", [](Message&) {}, [](Message& m) { append_text(m, "gone", 1); }, "", "[]"},
  };
  for (const auto& c : cases) {
    Message m = reply();
    c.before(m);
    // Must be taken before the attempt runs, since it records lengths and not a copy of the
    // content.
    ContentMark mark = content_mark(m);
    c.attempt(m);
    take_back_content(m, mark);
    EXPECT_EQ(m.text, c.text) << c.name;
    EXPECT_EQ(parts_of(m), c.parts) << c.name;
    // The next attempt's text continues where the mark stood.
    append_text(m, "Whole.", 9);
    EXPECT_EQ(m.text, std::string(c.text) + "Whole.") << c.name;
  }
}

TEST(Effects, ToolsApprovalsPlansAndCompactionCloseOpenThinking) {
  struct Case {
    const char* name;
    std::function<void(Message&)> event;
    const char* last_part;
  } cases[] = {
      {"tool", [](Message& m) { start_tool(m, ToolCall{.id = "c"}, 50); }, R"({"type":"tool","id":"c"})"},
      {"approval", [](Message& m) { add_approval(m, Approval{.id = "a"}, 50); }, R"({"type":"approval","id":"a"})"},
      {"plan", [](Message& m) { propose_plan(m, "1. x", 50); }, R"({"type":"plan","text":"1. x"})"},
      {"compaction", [](Message& m) { start_compaction(m, 50); }, R"({"type":"compaction"})"},
  };
  for (const auto& c : cases) {
    Message m = reply();
    // Opened at 40 with no end, so an end time of 50 can only have come from the event.
    add_thinking(m, "hm", 40, std::nullopt, 40);
    c.event(m);
    // Stops the test if the event did not add exactly one part, as the lines below index both.
    ASSERT_EQ(m.parts.size(), 2u) << c.name;
    EXPECT_EQ(std::get<ThinkingPart>(m.parts[0]).ended_at, 50u) << c.name;
    EXPECT_EQ(json::to_text(m.parts[1]), c.last_part) << c.name;
  }
}

TEST(Effects, TextAfterAPartOfItsOwnOrATextSetAnewKeepsEveryPartWhole) {
  // A part read back with its own text takes the new text itself.
  Message own = *json::from_text<Message>(
      R"({"id":"m","role":"assistant","text":"Done","createdAt":1,"status":"streaming","parts":[{"type":"text","text":"Working"}]})");
  append_text(own, " more", 2);
  EXPECT_EQ(own.text, "Done more");
  EXPECT_EQ(parts_of(own), R"([{"type":"text","text":"Working more"}])");

  // A slice whose message text was set anew reads what now stands where it was; text appended
  // after that makes it a part of its own rather than a slice covering text that is not its own.
  Message m = reply();
  // The part is the slice at 0 with size 3. After the direct assignment it reads "xyz", and the
  // text now runs one byte past the slice's end. Growing the slice to 4 for the "d" would yield
  // "xyzw", so the part has to take its own copy, "xyz" plus "d".
  append_text(m, "abc", 1);
  m.text = "xyzw";
  append_text(m, "d", 2);
  EXPECT_EQ(m.text, "xyzwd");
  EXPECT_EQ(parts_of(m), R"([{"type":"text","text":"xyzd"}])");
  Message kept = reply();
  append_text(kept, "abc", 1);
  // Both texts are three bytes long, so a slice left in place would now read "new" instead of
  // "abc"; the part must own its text before the message text changes.
  set_text(kept, "new");  // the way to set it anew: the parts keep their text
  EXPECT_EQ(kept.text, "new");
  EXPECT_EQ(parts_of(kept), R"([{"type":"text","text":"abc"}])");
  Message cleared = reply();
  append_text(cleared, "abc", 1);
  cleared.text.clear();  // a slice past the end reads as empty, never outside the text
  EXPECT_EQ(parts_of(cleared), R"([{"type":"text","text":""}])");
}

TEST(Effects, FinishingToolsAndResolvingApprovals) {
  Message m = reply();
  start_tool(m, ToolCall{.id = "c1", .status = StepStatus::Running, .output = "old"}, 1);
  // An output of none also replaces, so "old" is gone afterwards.
  EXPECT_TRUE(finish_tool(m, "c1", true, std::nullopt, 7));
  EXPECT_EQ(m.tools[0].status, StepStatus::Error);
  EXPECT_EQ(m.tools[0].ended_at, 7u);
  EXPECT_FALSE(m.tools[0].output);  // replaced, none included
  // A call that has already finished can be finished again, and the later result wins: the status
  // goes from error to done.
  EXPECT_TRUE(finish_tool(m, "c1", false, "new", 8));
  EXPECT_EQ(m.tools[0].status, StepStatus::Done);
  EXPECT_FALSE(finish_tool(m, "c9", false, "x", 9));

  // Starts with the auto flag on so that the false passed when resolving shows the flag being
  // overwritten rather than left alone.
  add_approval(m, Approval{.id = "a1", .auto_ = true}, 2);
  add_approval(m, Approval{.id = "a2", .secret = Secret{"tok", SecretStatus::Pending}}, 2);
  RuleRef rule{permissions::types::PermissionScope::everywhere(), "r1"};
  EXPECT_TRUE(resolve_approval(m, "a1", true, {{"q", {"a", "b"}}}, rule, false));
  EXPECT_EQ(m.approvals[0].status, ApprovalStatus::Allowed);
  EXPECT_EQ(m.approvals[0].answers.at("q"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.approvals[0].rule, rule);
  EXPECT_FALSE(m.approvals[0].auto_);
  EXPECT_TRUE(resolve_secret(m, "a2", SecretStatus::Declined));
  EXPECT_EQ(m.approvals[1].status, ApprovalStatus::Denied);
  EXPECT_EQ(m.approvals[1].secret->status, SecretStatus::Declined);
  // Resolving again is accepted too, and takes the approval from denied to allowed along with the
  // secret's status.
  EXPECT_TRUE(resolve_secret(m, "a2", SecretStatus::Saved));
  EXPECT_EQ(m.approvals[1].status, ApprovalStatus::Allowed);
  EXPECT_FALSE(resolve_approval(m, "zz", true, {}, std::nullopt, false));
}

TEST(Effects, CompactionAddsOnePartAndTheLatestTakesTheSummary) {
  Message m = reply();
  // With no compaction part there is nothing to take the summary, and the message is left without
  // parts.
  EXPECT_FALSE(end_compaction(m, "s"));
  start_compaction(m, 1);
  // Adds nothing, because the last part is already a compaction. After the text that follows, the
  // start at 4 does add one, so the first part stays without a summary while the second receives
  // it.
  start_compaction(m, 2);
  append_text(m, "x", 3);
  start_compaction(m, 4);
  EXPECT_TRUE(end_compaction(m, "summary"));
  EXPECT_EQ(parts_of(m), R"([{"type":"compaction"},{"type":"text","text":"x"},{"type":"compaction","summary":"summary"}])");
  // The compaction may end more than once; none then clears the summary it had.
  EXPECT_TRUE(end_compaction(m, std::nullopt));
  EXPECT_FALSE(std::get<CompactionPart>(m.parts.back()).summary);
}

TEST(Effects, SmallSetters) {
  Message m = reply();
  EXPECT_TRUE(touch_file(m, "/a"));
  EXPECT_TRUE(touch_file(m, "/b"));
  EXPECT_FALSE(touch_file(m, "/a"));
  EXPECT_EQ(m.files, (std::vector<std::string>{"/a", "/b"}));

  upsert_background_task(m, BackgroundTask{.tool_id = "t1", .status = TaskStatus::Running});
  upsert_background_task(m, BackgroundTask{.tool_id = "t2", .status = TaskStatus::Running});
  // The entry is replaced where it stands, so t1 keeps its place before t2 and the list does not
  // grow.
  upsert_background_task(m, BackgroundTask{.tool_id = "t1", .kind = "command", .status = TaskStatus::Done});
  ASSERT_EQ(m.background_tasks.size(), 2u);
  EXPECT_EQ(m.background_tasks[0], (BackgroundTask{.tool_id = "t1", .kind = "command", .status = TaskStatus::Done}));

  update_plan(m, {{"a", StepStatus::Running}});
  // The new list replaces the old one instead of being merged, so step "a" is gone.
  update_plan(m, {{"b", StepStatus::Pending}, {"c", StepStatus::Pending}});
  EXPECT_EQ(m.plan.size(), 2u);
  set_refusal(m, Refusal{std::nullopt, "first"});
  set_refusal(m, Refusal{"cat", "second"});
  EXPECT_EQ(m.refusal->explanation, "second");
  record_checks(m, TurnChecks{.status = CheckStatus::Running, .at = 5});
  record_checks(m, TurnChecks{.status = CheckStatus::Passed, .at = 5});
  EXPECT_EQ(m.checks->status, CheckStatus::Passed);
}

TEST(Effects, QueuedAndSteeredFlags) {
  // Turning queued off leaves steer as it was, while turning it on clears steer. Steering swaps
  // the two the other way, so neither event leaves both set in these rows.
  struct Case {
    bool steer, queued;
    std::function<void(Message&)> event;
    bool steer_after, queued_after;
  } cases[] = {
      {true, true, [](Message& m) { set_queued(m, false); }, true, false},
      {true, false, [](Message& m) { set_queued(m, true); }, false, true},
      {false, true, [](Message& m) { set_steered(m); }, true, false},
  };
  for (const auto& c : cases) {
    Message m{.steer = c.steer, .queued = c.queued};
    c.event(m);
    EXPECT_EQ(m.steer, c.steer_after);
    EXPECT_EQ(m.queued, c.queued_after);
  }
}

TEST(Effects, CompletingATurnClosesWhatTheReplyLeftOpen) {
  for (auto status : {MessageStatus::Complete, MessageStatus::Cancelled, MessageStatus::Error}) {
    Message m = reply();
    // Set beforehand so that the runs which pass no error show it being cleared.
    m.error = "earlier";
    start_tool(m, ToolCall{.id = "run", .status = StepStatus::Running, .started_at = 1}, 1);
    start_tool(m, ToolCall{.id = "pend", .status = StepStatus::Pending}, 1);
    start_tool(m, ToolCall{.id = "done", .status = StepStatus::Done, .ended_at = 2}, 1);
    add_approval(m, Approval{.id = "p", .secret = Secret{"x", SecretStatus::Pending}}, 1);
    add_approval(m, Approval{.id = "q"}, 1);
    add_approval(m, Approval{.id = "ok", .status = ApprovalStatus::Allowed, .secret = Secret{"y", SecretStatus::Saved}}, 1);
    update_plan(m, {{"a", StepStatus::Running}, {"b", StepStatus::Done}, {"c", StepStatus::Pending}});
    // Comes last on purpose: adding a tool call or an approval after it would close the block at
    // that event's time, and the turn's end at 100 would have nothing to close.
    add_thinking(m, "hm", 3, std::nullopt, 3);

    std::optional<std::string> error;
    if (status == MessageStatus::Error) error = "failed";
    complete_turn(m, status, error, 100);

    // A cancelled turn counts like a failed one for the calls it cuts short: their status is
    // error.
    StepStatus ended = status == MessageStatus::Complete ? StepStatus::Done : StepStatus::Error;
    EXPECT_EQ(m.status, status);
    EXPECT_EQ(m.error, error);
    EXPECT_EQ(m.finished_at, 100u);
    EXPECT_EQ(std::get<ThinkingPart>(m.parts.back()).ended_at, 100u);
    EXPECT_EQ(m.tools[0].status, ended);
    EXPECT_EQ(m.tools[0].ended_at, 100u);
    // Only running calls are ended. One still pending gets neither a new status nor an end time,
    // and one already done keeps its end at 2.
    EXPECT_EQ(m.tools[1].status, StepStatus::Pending);
    EXPECT_FALSE(m.tools[1].ended_at);
    EXPECT_EQ(m.tools[2].ended_at, 2u);
    // Denying "p" also cancels the secret it waits for, "q" gains no secret by being denied, and
    // "ok", answered before the end, keeps both its status and its saved secret.
    EXPECT_EQ(m.approvals[0].status, ApprovalStatus::Denied);
    EXPECT_EQ(m.approvals[0].secret->status, SecretStatus::Cancelled);
    EXPECT_EQ(m.approvals[1].status, ApprovalStatus::Denied);
    EXPECT_FALSE(m.approvals[1].secret);
    EXPECT_EQ(m.approvals[2].status, ApprovalStatus::Allowed);
    EXPECT_EQ(m.approvals[2].secret->status, SecretStatus::Saved);
    EXPECT_EQ(m.plan, (std::vector<PlanStep>{{"a", StepStatus::Pending}, {"b", StepStatus::Done}, {"c", StepStatus::Pending}}));
  }
}

TEST(Effects, ThreadMessagesByIdAndCopiesShareWhatDidNotChange) {
  Messages list;
  EXPECT_TRUE(add_message(list, Message{.id = "a", .text = "one"}));
  EXPECT_TRUE(add_message(list, Message{.id = "b"}));
  // A second message with a known id is dropped whole, so the text stays "one".
  EXPECT_FALSE(add_message(list, Message{.id = "a", .text = "two"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->text, "one");

  // Copies the handles; both lists refer to the same two messages until one is written to.
  Messages copy = list;
  // mut() gives this list its own copy of "b" before the write, as the message is still shared.
  // Writing through it therefore leaves the original list's "b" empty and "a" shared.
  append_text(find_message(copy, "b")->mut(), "hi", 1);
  EXPECT_TRUE(copy[0].same(list[0]));
  EXPECT_FALSE(copy[1].same(list[1]));
  EXPECT_EQ(list[1]->text, "");

  EXPECT_TRUE(replace_message(copy, Message{.id = "a", .text = "edited"}));
  // Replacing does not add: an unknown id leaves the list as it is.
  EXPECT_FALSE(replace_message(copy, Message{.id = "zz"}));
  EXPECT_EQ(copy[0]->text, "edited");
  EXPECT_TRUE(remove_message(copy, "a"));
  EXPECT_FALSE(remove_message(copy, "a"));
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0]->id, "b");
  EXPECT_EQ(find_message(copy, "a"), nullptr);
}

}  // namespace
}  // namespace quorbelin::threads::messages
