/*
 * Pins down the JSON form of threads and goals: which keys are needed, what defaults fill the
 * gaps, the exact error wording and the exact output bytes. Most tests start from one of two
 * fixtures, a text holding just the required keys or a Thread with every JSON field set, and pass
 * it through the reader, the writer or both. Two members, position and role_pending, are checked
 * separately because they must stay out of the JSON. The remaining tests cover message sharing
 * between copies and agreement between the direct writer and the tree writer.
 */
#include "threads/types.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/record.h"
#include "threads/test_messages.h"

namespace quorbelin::threads::types {
namespace {

// Holds the five required keys and nothing else. It must end in its closing brace, because the
// variants test strips the last character to append more keys.
constexpr const char* kMinimal =
    R"({"id":"t1","title":"New chat","agent":"claude","createdAt":1700000000000,"messages":[]})";

TEST(Thread, ReadsTheRequiredKeysAloneAndWritesAllTwentyThree) {
  auto t = json::from_text<Thread>(kMinimal);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->access_mode, AccessMode::FullAccess);
  EXPECT_FALSE(t->plan_mode || t->context_pending || t->favorite || t->pinned || t->role_pending);
  EXPECT_EQ(t->position, 0);
  // The text is compared whole, so key order counts too. Empty optionals come out as null and an
  // empty list as [], never left out.
  EXPECT_EQ(json::to_text(*t),
            R"({"id":"t1","projectId":null,"title":"New chat","agent":"claude","model":null,)"
            R"("accessMode":"full-access","effort":null,"compactWindow":null,"background":null,"sessionId":null,)"
            R"("createdAt":1700000000000,"messages":[],"goal":null,"folderId":null,"archivedAt":null,)"
            R"("parent":null,"planMode":false,"slashCommands":[],"importedFrom":null,"contextPending":false,)"
            R"("role":null,"favorite":false,"pinned":false})");
}

TEST(Thread, ReadsVariantsOfTheMinimalObject) {
  // Each case adds keys to (or replaces keys of) the minimal thread; `check` looks at the result.
  struct Case {
    // Written without a leading comma or closing brace; the loop below supplies both.
    const char* extra;
    std::function<void(const Thread&)> check;
  } cases[] = {
      {R"("position":-42,"rolePending":true)", [](const Thread& t) {
         // Both names are unknown keys to the reader, so -42 and true are skipped and the defaults
         // remain.
         EXPECT_EQ(t.position, 0);
         EXPECT_FALSE(t.role_pending);
       }},
      {R"("compactWindow":null,"accessMode":"supervised")", [](const Thread& t) {
         // Null is accepted here because the member is optional; for a plain member such as pinned
         // it is an error.
         EXPECT_FALSE(t.compact_window);
         EXPECT_EQ(t.access_mode, AccessMode::Supervised);
       }},
      {R"("compactWindow":18446744073709551615)",
       [](const Thread& t) { EXPECT_EQ(t.compact_window, UINT64_MAX); }},
      {R"("goal":{"objective":"ship","status":"usageLimited","startedAt":5,"checks":4294967295})",
       [](const Thread& t) {
         // ASSERT_TRUE returns from this lambda alone, which is enough to keep the lines below
         // from dereferencing an empty goal.
         ASSERT_TRUE(t.goal);
         EXPECT_EQ(t.goal->status, GoalStatus::UsageLimited);
         // 4294967295 is the largest value checks can hold; the refusal test shows that one more
         // fails.
         EXPECT_EQ(t.goal->checks, UINT32_MAX);
         EXPECT_FALSE(t.goal->tokens_used);
       }},
      {R"("background":{"kind":"preset","id":"dunes"},"unknown":{"id":1,"id":2})", [](const Thread& t) {
         // The unknown key's value repeats "id" inside itself and is still skipped, while a
         // repeated known key such as title is refused.
         EXPECT_EQ(t.chat_background, backgrounds::ChatBackground::preset("dunes"));
       }},
  };
  std::string base(kMinimal);
  // Drops the closing brace, so that base + "," + extra + "}" is one object again.
  base.pop_back();
  for (const auto& c : cases) {
    std::string text = base + "," + c.extra + "}";
    auto t = json::from_text<Thread>(text);
    ASSERT_TRUE(t) << text << ": " << t.error();
    c.check(*t);
  }
  // "gemini" is accepted on input as another spelling of Antigravity, but writing gives
  // "antigravity", so this text doesn't survive a round trip unchanged.
  auto gemini = json::from_text<Thread>(R"({"id":"t","title":"x","agent":"gemini","createdAt":1,"messages":[]})");
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->agent, AgentKind::Antigravity);
  EXPECT_NE(json::to_text(*gemini).find(R"("agent":"antigravity")"), std::string::npos);
}

// Errors are compared in full, so rewording the reader breaks this test. The kind of number
// decides the wording: -1 is an integer out of range, hence "invalid value", while
// 18446744073709551616, one past the u64 maximum, is taken as floating point, hence "invalid
// type". Enum values match by their JSON names with case, so "Active" fails where "active" passes.
// When several required keys are missing, the first in table order is named: without id and title,
// the error names id.
TEST(Thread, RefusesWithTheReaderWording) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1})", "missing field `messages`"},
      // A thread is an object: its values in an array, as far as the required ones, are refused.
      {R"(["t",null,"x","claude",null,null,1,"full-access",null,[]])", "invalid type: sequence, expected struct Thread"},
      {R"({"agent":"claude","createdAt":1,"messages":[]})", "missing field `id`"},
      {R"({"id":"t","title":"x","title":"y","agent":"claude","createdAt":1,"messages":[]})",
       "duplicate field `title`"},
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1,"messages":[],"accessMode":"Full-Access"})",
       "unknown variant `Full-Access`, expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access`"},
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1,"messages":[],"accessMode":null})",
       "invalid type: null, expected string or map"},
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1,"messages":[],"pinned":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1,"messages":[],"slashCommands":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1,"messages":[],"compactWindow":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1.0,"messages":[]})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":"t","title":"x","agent":"claude","createdAt":18446744073709551616,"messages":[]})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1,"messages":[],)"
       R"("goal":{"objective":"o","status":"active","startedAt":1,"checks":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1,"messages":[],)"
       R"("goal":{"objective":"o","status":"active"}})",
       "missing field `startedAt`"},
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1,"messages":[],)"
       R"("goal":{"objective":"o","status":"Active","startedAt":1}})",
       "unknown variant `Active`, expected one of `active`, `paused`, `blocked`, `usageLimited`, "
       "`budgetLimited`, `complete`"},
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1,"messages":[],"parent":{"toolId":"c"}})",
       "missing field `threadId`"},
      // A failure deep inside a message fails the whole thread.
      {R"({"id":"t","title":"x","agent":"claude","createdAt":1,)"
       R"("messages":[{"id":"m","role":"user","text":"","createdAt":1,"status":"done"}]})",
       "unknown variant `done`, expected one of `streaming`, `complete`, `error`, `cancelled`"},
  };
  for (const auto& c : cases) {
    auto t = json::from_text<Thread>(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
  // One bad thread fails a list of them.
  std::string list = std::string("[") + kMinimal + R"(,{"id":"t2"}])";
  // The second thread lacks title, agent, createdAt and messages; title comes first in the table,
  // so it is the one reported.
  EXPECT_EQ(json::from_text<std::vector<Thread>>(list).error(), "missing field `title`");
}

// Gives every JSON field a value other than its default, so a field lost in reading or writing
// shows up as an inequality. A new field should be set here too. position and role_pending stay at
// their defaults for the callers to set.
Thread full_thread() {
  Thread t;
  t.id = "6f1c2d34-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  t.project_id = "p1";
  // The quotes need escaping and the check mark is multi-byte UTF-8, so the title tests both.
  t.title = "Fix the \"login\" loop ✓";
  t.agent = AgentKind::Codex;
  t.model = "gpt-5";
  t.access_mode = AccessMode::AutoAcceptEdits;
  t.effort = "high";
  t.compact_window = 200000;
  t.chat_background = backgrounds::ChatBackground::image("/b/1.png");
  t.session_id = "s1";
  t.created_at = 1700000000000;
  Message m;
  m.id = "m1";
  m.text = "hello\n";
  m.created_at = 1700000000001;
  t.messages = {m};
  // Values follow the member order of Goal: started 7, checks 3, used 100, budget 1000, seconds
  // 60. Reordering the struct would shift them silently where the types allow it.
  t.goal = Goal{"ship it", GoalStatus::BudgetLimited, 7, 3, 100, 1000, 60};
  t.folder_id = "f1";
  t.archived_at = 1700000000002;
  t.parent = ThreadParent{"t0", "call-1"};
  t.plan_mode = true;
  t.slash_commands = {{"review", "Review the diff"}, {"init", std::nullopt}};
  t.imported_from = "old-session";
  t.context_pending = true;
  t.role = "reviewer";
  t.favorite = true;
  t.pinned = true;
  return t;
}

TEST(Thread, WriteThenReadGivesTheThreadBackButPositionAndRolePending) {
  Thread t = full_thread();
  // Non-default values, so that a leak of either member into the JSON would be seen below.
  t.position = -1700000000000;
  t.role_pending = true;
  auto back = json::from_text<Thread>(json::to_text(t));
  ASSERT_TRUE(back) << back.error();
  // Going through a Json tree must give the same thread as going through text.
  EXPECT_EQ(*json::from_value<Thread>(json::to_value(t)), *back);
  EXPECT_EQ(back->position, 0);
  EXPECT_FALSE(back->role_pending);
  // With the two unwritten members put back, the defaulted operator== can compare every member at
  // once.
  back->position = t.position;
  back->role_pending = true;
  EXPECT_EQ(*back, t);
}

TEST(Thread, CopiesShareMessagesUntilOneChanges) {
  Thread t = full_thread();
  t.position = 9;
  t.role_pending = true;
  t.messages.push_back(Message{.id = "m2"});
  Thread copy = t;
  EXPECT_EQ(copy, t);
  EXPECT_EQ(copy.position, 9);
  EXPECT_TRUE(copy.messages[0].same(t.messages[0]));

  // mut() separates just this element: the original keeps its empty text, and message 0 is still
  // shared by both threads.
  copy.messages[1].mut().text = "changed";
  EXPECT_EQ(t.messages[1]->text, "");
  EXPECT_TRUE(copy.messages[0].same(t.messages[0]));
  EXPECT_FALSE(copy.messages[1].same(t.messages[1]));
  EXPECT_NE(copy, t);
}

// A reply still streaming, with every kind of record a message can carry, texts the writer must
// escape or repair, and the optional fields left out.
Message busy_reply() {
  using namespace messages;
  // The lines below index tools and approvals and dereference refusal unchecked, so full_message()
  // must fill all three.
  Message m = full_message();
  m.id = "m-busy";
  m.text = "Done.\n\t\"quoted\" \\ ü \x01 \x7f ✓ 😀";
  m.status = MessageStatus::Streaming;
  m.tools[0].output = std::string(600, 'x') + "\r\n\x1b[0m";
  m.approvals[0].status = ApprovalStatus::Pending;
  // Adds an entry with an empty value, so the writers also meet a key with nothing under it.
  m.approvals[0].answers["r"] = {};
  m.approvals[0].auto_ = false;
  m.steer = m.cut_off = false;
  m.refusal->category.reset();
  m.finished_at.reset();
  return m;
}

// The thread list is written straight to text, without a Json tree; the page must get the very
// bytes the tree's writer gave.
TEST(Thread, ListWrittenDirectlyMatchesTheTreesText) {
  Thread minimal = *json::from_text<Thread>(kMinimal);
  Thread full = full_thread();
  Thread busy = full_thread();
  busy.messages = {busy_reply(), Message{.id = "m2", .text = "last"}};
  Thread broken = minimal;
  broken.title = "bad \xff\xfe bytes \xc3";  // invalid UTF-8 is repaired the same way by both writers
  // The length is passed because a plain literal would end at the nul: 4 characters before it, the
  // nul itself and 7 after make 12.
  broken.messages = {Message{.id = "m", .text = std::string("nul \0 inside", 12)}};
  broken.created_at = UINT64_MAX;
  broken.goal = Goal{"", GoalStatus::Complete, 0};

  // Covers no element, one element and several, so brackets and separators are compared as well as
  // the threads.
  const std::vector<std::vector<Thread>> lists = {{}, {minimal}, {full}, {busy}, {broken}, {busy, minimal, full, broken}};
  for (const auto& list : lists) {
    std::string direct = json::to_text(list);
    EXPECT_EQ(direct, json::write(json::to_value(list)));
    // Equal texts could still both be malformed, so the result must also parse.
    EXPECT_TRUE(json::parse(direct).has_value()) << direct;
  }
}

TEST(Goal, StandsAloneWithEveryKeyAndDisplayNames) {
  Goal g{"o", GoalStatus::Active, 5};
  EXPECT_EQ(json::to_text(g),
            R"({"objective":"o","status":"active","startedAt":5,"checks":null,"tokensUsed":null,)"
            R"("tokenBudget":null,"timeUsedSeconds":null})");
  EXPECT_EQ(json::to_text(ThreadParent{"t", "c"}), R"({"threadId":"t","toolId":"c"})");
  // Display names are separate from JSON names: FullAccess is shown as "FullAccess" but written as
  // "full-access".
  EXPECT_EQ(json::display_name(AccessMode::FullAccess), "FullAccess");
  EXPECT_EQ(json::display_name(AccessMode::AutoAcceptEdits), "AutoAcceptEdits");
  EXPECT_EQ(json::display_name(GoalStatus::UsageLimited), "UsageLimited");
  EXPECT_EQ(*json::from_text<AccessMode>(R"("auto-accept-edits")"), AccessMode::AutoAcceptEdits);
}

}  // namespace
}  // namespace quorbelin::threads::types
