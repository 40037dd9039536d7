// The thread operations' rules that need no engine: the new thread's argument, new and forked
// threads, the list's summaries, the chat-log texts and the id checks that guard paths.
#include "threads/ops.h"

#include <gtest/gtest.h>

#include "base/table.h"
#include "base/uuid.h"
#include "logging/test_support.h"

namespace quorbelin::threads::ops {
namespace {

namespace stdfs = std::filesystem;
using logging::testing::TempDir;
using logging::testing::write_file;
using messages::Approval;
using messages::ApprovalStatus;
using messages::BackgroundTask;
using messages::Message;
using messages::MessageStatus;
using messages::StepStatus;
using messages::TaskStatus;
using messages::ToolCall;

// The text is built from m.id because `id` has already been moved from. Each message thus has its
// own text, which lets the tests tell which one was copied.
Message message(std::string id, MessageStatus status = MessageStatus::Complete) {
  Message m;
  m.id = std::move(id);
  m.status = status;
  m.text = "text of " + m.id;
  return m;
}

// Covers both directions: a full object maps to every member, with null read as an unset id and
// the unknown key "extra" ignored, and each malformed input fails with its own error.
TEST(NewThreadRecord, ReadsTheCommandsArguments) {
  auto full = json::from_text<NewThread>(
      R"({"id":null,"projectId":"p","agent":"codex","model":"m","accessMode":"auto","effort":"high",)"
      R"("compactWindow":1000,"planMode":true,"extra":[1]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (NewThread{std::nullopt, "p", AgentKind::Codex, "m", AccessMode::Auto, "high", 1000, true}));
  // The first three cases each lack a required key. The array with eight values in member order
  // shows that arguments are never taken by position.
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"({})", "missing field `agent`"},
      {R"({"agent":"claude","planMode":false})", "missing field `accessMode`"},
      {R"({"agent":"claude","accessMode":"auto"})", "missing field `planMode`"},
      {R"({"agent":"claude","agent":"codex","accessMode":"auto","planMode":true})", "duplicate field `agent`"},
      {R"([])", "invalid type: sequence, expected struct NewThread"},
      {R"([null,"p","codex",null,"auto",null,null,true])", "invalid type: sequence, expected struct NewThread"},
      {R"("x")", "invalid type: string \"x\", expected struct NewThread"},
  };
  for (const auto& c : cases) {
    auto got = json::from_text<NewThread>(c.text);
    ASSERT_FALSE(got) << c.text;
    // Looks for the expected text anywhere in the error, so the parser may add context such as a
    // position around it.
    EXPECT_NE(got.error().find(c.error), std::string::npos) << c.text << " -> " << got.error();
  }
}

TEST(MakeThread, KeepsAGivenUuidAndRefusesAnyOtherId) {
  NewThread spec{std::nullopt, std::nullopt, AgentKind::Claude, std::nullopt, AccessMode::Supervised, std::nullopt,
                 std::nullopt, false};
  // With no id in the spec a version 4 UUID is generated, and the position is the negated creation
  // time.
  auto made = make_thread(spec, "New chat", 1'700'000'000'000);
  ASSERT_TRUE(made);
  EXPECT_TRUE(uuid::is_v4(made->id));
  EXPECT_EQ(made->position, -1'700'000'000'000);
  EXPECT_TRUE(made->messages.empty());
  spec.id = "3f0c2c1e-9a4b-4d6e-8f10-2b3c4d5e6f70";
  EXPECT_EQ(make_thread(spec, "t", 1)->id, *spec.id);
  // Besides paths, the refused ids include an upper-case form of the UUID accepted just above and
  // an empty string, which counts as a given id and not as an absent one.
  for (std::string bad : {"../../home", "/etc", "3F0C2C1E-9A4B-4D6E-8F10-2B3C4D5E6F70", ""}) {
    spec.id = bad;
    EXPECT_EQ(make_thread(spec, "t", 1).error(), "A chat's id must be a UUID: " + bad);
  }
  // The largest input is clamped before it is negated, so the result is -INT64_MAX and not a
  // wrapped value.
  EXPECT_EQ(position_of(UINT64_MAX), -INT64_MAX);
}

// The source gets a value in each member the fork must drop as well as in some it must keep, since
// a member left at its default would pass either way.
TEST(Fork, CopiesUpToTheMessageWithNewIdsAndAFreshConversation) {
  Thread source;
  source.id = uuid::v4();
  source.title = "Login bug";
  source.project_id = "p";
  source.session_id = "s";
  source.goal = types::Goal{"ship", types::GoalStatus::Active, 5};
  source.favorite = source.pinned = true;
  source.folder_id = "f";
  // The first message carries everything a copy has to lose (queued flag, background task, turn)
  // next to a tool call it has to keep.
  Message first = message("m1");
  first.queued = true;
  first.background_tasks.push_back(BackgroundTask{"t"});
  first.turn = messages::TurnTrees{"a", "b"};
  first.tools.push_back(ToolCall{"call-1", "Bash"});
  source.messages = {first, message("m2"), message("m3")};

  // Forking at the first of three messages checks that the chosen message is included and the
  // later ones are not.
  auto fork = fork_of(source, "m1", 42);
  ASSERT_TRUE(fork);
  EXPECT_NE(fork->id, source.id);
  EXPECT_EQ(fork->title, "Login bug (fork)");
  EXPECT_TRUE(fork->context_pending);
  EXPECT_EQ(fork->session_id, std::nullopt);
  EXPECT_EQ(fork->goal, std::nullopt);
  EXPECT_FALSE(fork->favorite || fork->pinned);
  EXPECT_EQ(fork->folder_id, "f");
  EXPECT_EQ(fork->position, -42);
  ASSERT_EQ(fork->messages.size(), 1u);
  const Message& copy = *fork->messages[0];
  EXPECT_NE(copy.id, "m1");
  EXPECT_FALSE(copy.queued);
  EXPECT_TRUE(copy.background_tasks.empty());
  EXPECT_EQ(copy.turn, std::nullopt);
  EXPECT_EQ(copy.tools[0].id, "call-1");  // ids inside a message stay
  EXPECT_EQ(copy.text, "text of m1");

  // Forking at the last message takes the whole conversation, the upper end of the range.
  EXPECT_EQ(fork_of(source, "m3", 1)->messages.size(), 3u);
  EXPECT_EQ(fork_of(source, "nope", 1).error(), "Message not found");
}

// Closing the reply also settles what hangs on it: the open approval becomes denied and the
// running tool call ends as an error, both through messages::complete_turn.
TEST(Fork, AReplyStillStreamingIsClosedInTheCopy) {
  Thread source;
  source.id = uuid::v4();
  Message reply = message("r", MessageStatus::Streaming);
  reply.approvals.push_back(Approval{"a1", "Run?", "ls"});
  reply.tools.push_back(ToolCall{"c1", "Bash", "", StepStatus::Running});
  source.messages = {message("u"), reply};
  // 77 is the time of the fork, expected back below as the reply's finish time.
  auto fork = fork_of(source, "r", 77);
  ASSERT_TRUE(fork);
  const Message& copy = *fork->messages[1];
  EXPECT_EQ(copy.status, MessageStatus::Cancelled);
  EXPECT_EQ(copy.finished_at, 77u);
  EXPECT_EQ(copy.approvals[0].status, ApprovalStatus::Denied);
  EXPECT_EQ(copy.tools[0].status, StepStatus::Error);
  // The source is left as it is: its turn still runs.
  EXPECT_EQ(source.messages[1]->status, MessageStatus::Streaming);
}

// Builds one thread step by step: first all messages are settled, then single ones are made
// active, and finally the last one streams. Each stage relies on the changes made before it.
TEST(Summary, KeepsOnlyTheMessagesTheListNeeds) {
  Thread t;
  t.id = "t";
  t.title = "kept";
  t.goal = types::Goal{"g"};
  t.session_id = "left to the opened thread";
  t.slash_commands.push_back({"review", "Reviews the change"});
  t.position = -5;
  t.role_pending = true;
  // Ten settled messages, m0 to m9, so only the last has a reason to be listed.
  for (int i = 0; i < 10; ++i) t.messages.emplace_back(message("m" + std::to_string(i)));
  EXPECT_EQ(thread_summary(t).messages.size(), 1u);
  EXPECT_EQ(thread_summary(t).messages[0]->id, "m9");

  // A settled last reply comes cut to what the list reads; the thread itself keeps it whole.
  {
    Message& last = t.messages[9].mut();
    last.role = messages::Role::Assistant;
    last.created_at = 42;
    last.finished_at = 43;
    last.status = MessageStatus::Error;
    last.error = "failed";
    last.tools.push_back(ToolCall{.id = "c", .name = "Bash", .output = std::string(4096, 'o')});
    last.parts.emplace_back(messages::ToolPart{"c"});
    last.files = {"a.txt"};
    // The approval is marked as allowed below because a pending one would make the message active,
    // and it would then come whole instead of cut.
    last.approvals.push_back(Approval{"done", "Run?"});
    last.approvals.back().status = ApprovalStatus::Allowed;
  }
  Thread listed = thread_summary(t);
  const Message& cut = *listed.messages.at(0);
  // Text, error, tools, parts, files and approvals are left at their defaults here, so the
  // comparison fails if the cut lets any of them through.
  Message expected_cut;
  expected_cut.id = "m9";
  expected_cut.role = messages::Role::Assistant;
  expected_cut.created_at = 42;
  expected_cut.finished_at = 43;
  expected_cut.status = MessageStatus::Error;
  EXPECT_EQ(cut, expected_cut);
  // The 4096 bytes of output must still be in the thread: the summary cuts a copy, not the message
  // itself.
  EXPECT_EQ(t.messages[9]->tools.at(0).output->size(), 4096u);
  EXPECT_EQ(t.messages[9]->text, "text of m9");

  // From here m1 to m4 each get a different reason to be listed: queued, a pending approval (the
  // state an Approval starts in), streaming and a waiting task. m5 and m6 are the counterparts,
  // with a finished task and a denied approval, and must stay out.
  t.messages[1].mut().queued = true;
  t.messages[2].mut().approvals.push_back(Approval{"a"});
  t.messages[3].mut().status = MessageStatus::Streaming;
  BackgroundTask waiting{"w"};
  waiting.status = TaskStatus::Waiting;
  t.messages[4].mut().background_tasks.push_back(waiting);
  BackgroundTask done{"d"};
  done.status = TaskStatus::Done;
  t.messages[5].mut().background_tasks.push_back(done);
  Approval denied{"x"};
  denied.status = ApprovalStatus::Denied;
  t.messages[6].mut().approvals.push_back(denied);

  Thread s = thread_summary(t);
  std::vector<std::string> ids;
  for (auto& m : s.messages) ids.push_back(m->id);
  // The order of the conversation is kept, and m9 comes last because it ends the thread, not
  // because it is active.
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m9"}));
  // The messages events still change come whole, shared rather than copied.
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(s.messages[i].same(t.messages[i + 1])) << i;
  EXPECT_EQ(*s.messages[4], listed_cut(*t.messages[9]));
  // Starts from the full thread and removes only what a summary may leave out, so a member that
  // thread_summary forgets shows up as a difference. That works only for members set to something
  // other than their default above, such as goal, position and role_pending.
  Thread expected = t;
  expected.messages = s.messages;
  expected.session_id.reset();
  expected.slash_commands.clear();
  EXPECT_EQ(s, expected);

  // The list as the window sends it, one table, reads back as the summaries themselves: whole
  // messages with their tools and text parts, cut ones, and a thread without messages.
  auto with_parts = json::from_text<Message>(
      R"({"id":"p","role":"assistant","text":"Read it. Done","createdAt":1,"status":"streaming",)"
      R"("tools":[{"id":"c","name":"Read","summary":"a.txt","status":"done"}],)"
      R"("parts":[{"type":"text","text":"Read it."},{"type":"tool","id":"c"},{"type":"text","text":" Done"}]})");
  ASSERT_TRUE(with_parts) << with_parts.error();
  // With an eleventh message added, m9 is no longer the last one and drops out of this summary;
  // the new one streams, so it comes whole with its tools and parts.
  Thread streaming = t;
  streaming.id = "t2";
  streaming.messages.emplace_back(std::move(*with_parts));
  std::vector<Thread> list{s, thread_summary(streaming), thread_summary(Thread{})};
  auto table = json::parse(json::table_text(list));
  ASSERT_TRUE(table);
  // Compares JSON values, not text, so the table has to give back the same data as the plain list,
  // even though its rows differ in shape.
  EXPECT_EQ(json::read_table(*table), json::to_value(list));

  // A last message that still streams (or waits) is not cut.
  t.messages[9].mut().status = MessageStatus::Streaming;
  // The same message that was cut before is now passed on as the thread's own handle, because
  // streaming is tested before the rule for the last message.
  EXPECT_TRUE(thread_summary(t).messages.back().same(t.messages[9]));
  // A thread without messages has no last one to cut, and the result is simply empty.
  EXPECT_TRUE(thread_summary(Thread{}).messages.empty());
}

// The two specs differ in every member the line prints, so both the "default" wording for unset
// values and the given values are seen, as are both endings, "a chat" and "in a project".
TEST(ChatLog, LinesNameAgentsAndModesByTheirDisplayNames) {
  NewThread spec{std::nullopt, std::nullopt, AgentKind::OpenCode, std::nullopt, AccessMode::AutoAcceptEdits,
                 std::nullopt, std::nullopt, true};
  EXPECT_EQ(created_line(spec),
            "created: OpenCode, model default, AutoAcceptEdits access, effort default, plan mode true, a chat");
  spec = {std::nullopt, "p", AgentKind::Api, "m", AccessMode::FullAccess, "low", std::nullopt, false};
  EXPECT_EQ(created_line(spec), "created: Api, model m, FullAccess access, effort low, plan mode false, in a project");
  EXPECT_EQ(model_line(AgentKind::Antigravity, std::nullopt), "agent Antigravity, model default");
  EXPECT_EQ(effort_line(std::nullopt), "effort default");
  EXPECT_EQ(access_line(AccessMode::Supervised), "Supervised access");
  EXPECT_EQ(plan_mode_line(false), "plan mode false");
  // An unset window is written as None and a set one as Some(...), unlike the model and effort,
  // which fall back to "default".
  EXPECT_EQ(compact_window_line(std::nullopt), "compact window None");
  EXPECT_EQ(compact_window_line(200000), "compact window Some(200000)");
}

// The first part checks the name rules alone, the second the paths built from ids, and the last
// real deletions in a temporary folder.
TEST(Paths, IdsNeverReachOutsideTheirFolders) {
  struct Case {
    std::string_view name;
    bool plain;
  } cases[] = {
      {"session-1", true}, {"a.b", true},        {"", false},     {".hidden", false}, {"..", false},
      {"a/b", false},      {"a\\b", false},      {"a*", false},   {"c:", false},      {"q?", false},
      {"\"", false},       {"<x>", false},       {"a|b", false},  {std::string_view("a\0b", 3), false},
  };
  // The name with a NUL is given its length of 3 in the table, because a view made from the bare
  // literal would be just "a" and pass as plain.
  for (const auto& c : cases) EXPECT_EQ(is_plain_name(c.name), c.plain) << c.name;

  EXPECT_EQ(scratch_folder("/data/chats", "../x"), std::nullopt);
  EXPECT_EQ(scratch_folder("/data/chats", "/home/me"), std::nullopt);
  // The id is a valid UUID here, so only the empty folder can be the cause of the refusal.
  EXPECT_EQ(scratch_folder("", "3f0c2c1e-9a4b-4d6e-8f10-2b3c4d5e6f70"), std::nullopt);
  EXPECT_EQ(scratch_folder("/data/chats", "3f0c2c1e-9a4b-4d6e-8f10-2b3c4d5e6f70"),
            stdfs::path("/data/chats/3f0c2c1e-9a4b-4d6e-8f10-2b3c4d5e6f70"));

  TempDir dir;
  auto sessions = dir.path() / "data" / "api-sessions";
  // The inner folder makes s1 non-empty, so a plain, non-recursive removal would leave it behind.
  stdfs::create_directories(sessions / "s1" / "inner");
  write_file(sessions / "s1.json", "{}");
  // This file sits one level above the sessions folder, exactly where "../package" with ".json"
  // added would lead.
  write_file(dir.path() / "data" / "package.json", "{}");
  remove_session_files(sessions, "../package");
  EXPECT_TRUE(stdfs::exists(dir.path() / "data" / "package.json"));
  remove_session_files(sessions, "s1");
  EXPECT_FALSE(stdfs::exists(sessions / "s1.json"));
  EXPECT_FALSE(stdfs::exists(sessions / "s1"));
  // Passes if the call returns without throwing.
  remove_session_files(sessions, "missing");  // nothing to remove is fine
}

}  // namespace
}  // namespace quorbelin::threads::ops
