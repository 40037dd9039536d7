// Permission-hook requests, answers to approval cards and secret requests, against a real engine
// with its SQLite store and fake agents entered as the chats' running turns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>

#include "orchestration/approvals/answer.h"
#include "orchestration/approvals/testing.h"
#include "permissions/defaults.h"
#include "secrets/ask.h"

namespace quorbelin::orchestration::approvals {
namespace {

using namespace testing;
using output::events::ApprovalRequested;
using output::events::ApprovalResolved;
using output::events::SecretResolved;
using permissions::decide::Target;
using threads::messages::Question;

// The expected sentences are spelled out here instead of taken from the engine's own constants, so
// a change of wording on the engine's side fails these tests.
constexpr std::string_view kNotRunning = "This turn is no longer running";
constexpr std::string_view kRuleRefuses = "A Quorbelin permission rule refuses this call. Do not try it again.";
constexpr std::string_view kDeclined = "The user declined this call. Do not try it again.";
// Going on is a "deny" member that is present and null, while a refusal carries its sentence
// there. Comparing whole objects also catches a member that was left out or added.
const Json kGoOn = Json{{"deny", nullptr}};

Json refusal(std::string_view text) { return Json{{"deny", text}}; }

// The "hook" object of a permission-hook request line.
Json hook(const std::string& chat, std::string_view kind, std::vector<std::string> resources,
          std::string_view root = "/somewhere/else") {
  // The doubled space and the line break in "detail" are deliberate: a card that shortened or
  // tidied the text would no longer equal it. The default root differs from the turn's folder, so
  // a judgement made in the request's root can be told from one made in the turn's.
  return Json{{"detail", "run  it\nnow"}, {"kind", kind},         {"resources", resources},
              {"root", root},             {"thread", chat},       {"title", "Run command"}};
}

// Fixture for requests that may block. A test starts a request with ask, finds its card with
// pending_card and then answers or stops it. The future comes from std::async, so its destructor
// waits for the call: a request left waiting at the end of a test would hang the test, not merely
// fail it.
class Hooks : public Engine {
 protected:
  // The request on a relay thread of its own, as the relay runs it.
  std::future<Json> ask(Json request) {
    return std::async(std::launch::async, [this, request = std::move(request)] {
      return runner().hook_request(context(), request);
    });
  }
  // The id of the pending card that appears for the chat.
  std::string pending_card(const std::string& chat, size_t nth = 0) {
    // The search restarts on each poll, and nth counts from zero among the cards still pending, in
    // the order cards returns them. Settling a card therefore shifts the later ones down. If none
    // appears in time, the expectation fails and the id comes back empty.
    std::string id;
    EXPECT_TRUE(eventually([&] {
      size_t seen = 0;
      for (const auto& c : cards(chat))
        if (c.status == ApprovalStatus::Pending && seen++ == nth) id = c.id;
      return !id.empty();
    }));
    return id;
  }
};

// Walks the outcomes that need no person: a call no rule matches goes on, a deny rule refuses in
// both access modes, and an ask rule lets the call go on under full access. A kind that cannot be
// parsed is refused before the rules are looked at, and leaves no card.
TEST_F(Hooks, TheRulesSettleTheCallOrAskThePersonByAccessMode) {
  rules({rule("deny-rm", PermissionKind::Command, "rm -rf", Effect::Deny),
         rule("ask-deploy", PermissionKind::Command, "deploy", Effect::Ask)});
  std::string full = chat(threads::types::AccessMode::FullAccess);
  run(thread);
  run(full);
  struct Case {
    const std::string* chat;
    const char* kind;
    const char* command;
    Json answer;
    // True only for the deny rule, since that path publishes a card already marked as denied. An
    // unreadable request returns before any card is built.
    bool card;  // a card was left (denied by the rule)
  } cases[] = {
      {&thread, "command", "make all", kGoOn, false},
      {&full, "command", "make all", kGoOn, false},
      {&thread, "command", "rm -rf build", refusal(kRuleRefuses), true},
      {&full, "command", "rm -rf build", refusal(kRuleRefuses), true},
      {&full, "command", "deploy now", kGoOn, false},
      {&thread, "shell", "deploy now", refusal("Quorbelin could not read this call to check it against its rules"),
       false},
      {&thread, "", "deploy now", refusal("Quorbelin could not read this call to check it against its rules"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.command);
    // The cases share two chats, so cards pile up and only the difference counts. For the first
    // chat the total goes from 0 to 1 at "rm -rf build" and must still be 1 after the two
    // unreadable kinds.
    size_t before = cards(*c.chat).size();
    // Called directly on the test's thread, because no case here ends in a question. A supervised
    // "deploy now" of kind "command" would block at this point with nobody to answer it, so such a
    // case needs ask.
    EXPECT_EQ(runner().hook_request(context(), hook(*c.chat, c.kind, {c.command})), c.answer);
    auto now = cards(*c.chat);
    ASSERT_EQ(now.size(), before + (c.card ? 1 : 0));
    if (!c.card) continue;
    const Approval& denied = now.back();
    EXPECT_EQ(denied.status, ApprovalStatus::Denied);
    EXPECT_TRUE(denied.auto_);
    ASSERT_TRUE(denied.rule);
    EXPECT_EQ(denied.rule->rule_id, "deny-rm");
    EXPECT_EQ(denied.kind, PermissionKind::Command);
    EXPECT_EQ(denied.title, "Run command");
    EXPECT_EQ(denied.detail, "run  it\nnow") << "the card shows the whole request";
  }
  // Calls that went on unasked leave no grant either: hook_request stores one only when a waiting
  // call is answered with yes.
  EXPECT_TRUE(runner().grants.lock()->empty()) << "a refused call never leaves a grant";
}

// The turn is looked up before the rules, so even "rm -rf build" gets the not-running sentence and
// not the rule's refusal. The missing call to run is the point of the test.
TEST_F(Hooks, AChatWithoutARunningTurnIsRefusedBeforeAnythingIsShown) {
  rules({rule("deny-rm", PermissionKind::Command, "rm -rf", Effect::Deny),
         rule("ask-deploy", PermissionKind::Command, "deploy", Effect::Ask)});
  // One command for each way the rules could go: ask, deny and no match. All three must end the
  // same, which shows that the rules had no say.
  for (const char* command : {"deploy now", "rm -rf build", "make all"})
    EXPECT_EQ(runner().hook_request(context(), hook(thread, "command", {command})), refusal(kNotRunning)) << command;
  EXPECT_EQ(runner().hook_request(context(), hook("no-such-chat", "command", {"make"})), refusal(kNotRunning));
  EXPECT_TRUE(cards(thread).empty());
  EXPECT_TRUE(events<ApprovalRequested>(thread).empty());
}

TEST_F(Hooks, AnAllowedCallLeavesOneGrantJudgedInTheTurnsOwnFolder) {
  // Inside the request's root "/" a folder request would not be asked about; inside the turn's own
  // folder it is, and only that folder counts.
  rules({rule("ask-etc", PermissionKind::Folder, "/etc", Effect::Ask),
         rule("ask-deploy", PermissionKind::Command, "deploy", Effect::Ask)});
  run(thread);
  // The request claims "/" as its root, but hook_request uses the root recorded with the running
  // turn. If the claimed root counted, no card would appear and pending_card would fail.
  auto folder = ask(hook(thread, "folder", {"/etc"}, "/"));
  std::string id = pending_card(thread);
  const Approval pending = *card(thread, id);
  EXPECT_EQ(pending.kind, PermissionKind::Folder);
  // A short wait that must run out: the call has to be blocked while its card is pending.
  EXPECT_EQ(folder.wait_for(100ms), std::future_status::timeout) << "it waits for the person";
  ASSERT_TRUE(server().respond_approval(thread, id, true, {}, std::nullopt));
  EXPECT_EQ(folder.get(), kGoOn);
  // This also matters for the second half: pending_card takes the first pending card, so the
  // folder card must have left that state before the deploy card is looked for.
  EXPECT_TRUE(eventually([&] { return card(thread, id)->status == ApprovalStatus::Allowed; }));

  auto etc = Target::of(PermissionKind::Folder, "/etc");
  // The grant is stored before hook_request returns, so after get it can be taken without polling.
  // take_grant removes the entry it matches, which is why the same call fails on the next line.
  EXPECT_TRUE(runner().take_grant(thread, etc, root.path().string()));
  EXPECT_FALSE(runner().take_grant(thread, etc, root.path().string())) << "a grant answers once";

  // Declined: refused, and no grant.
  auto deploy = ask(hook(thread, "command", {"deploy now"}));
  std::string second = pending_card(thread);
  ASSERT_TRUE(server().respond_approval(thread, second, false, {}, std::nullopt));
  EXPECT_EQ(deploy.get(), refusal(kDeclined));
  EXPECT_FALSE(runner().take_grant(thread, Target::of(PermissionKind::Command, "deploy now"), root.path().string()));
  // A changed mind comes too late: the card was settled by the decline, and a yes afterwards is an
  // error.
  EXPECT_EQ(server().respond_approval(thread, second, true, {}, std::nullopt).error(),
            "This request was already answered");
}

// Four requests wait in two chats. Two are answered from separate threads, then a stop in one chat
// must release the two left there. Each request has to get its own answer and not its neighbour's.
TEST_F(Hooks, ManyWaitAtOnceAreAnsweredInAnyOrderAndAStopReleasesTheRest) {
  rules({rule("ask-deploy", PermissionKind::Command, "deploy", Effect::Ask)});
  std::string other = chat(threads::types::AccessMode::Supervised);
  run(thread);
  run(other);
  auto a1 = ask(hook(thread, "command", {"deploy a"}));
  // Each card is awaited before the next request starts, which ties every id to its future.
  // Indexes 0, 1 and 2 hold for this chat only because nothing is answered until all the cards are
  // up.
  std::string id_a1 = pending_card(thread, 0);
  auto a2 = ask(hook(thread, "command", {"deploy b"}));
  std::string id_a2 = pending_card(thread, 1);
  auto b1 = ask(hook(other, "command", {"deploy c"}));
  std::string id_b1 = pending_card(other, 0);
  auto a3 = ask(hook(thread, "command", {"deploy d"}));
  std::string id_a3 = pending_card(thread, 2);

  std::vector<std::future<Status>> answers;
  // The two answers run at the same time and touch different chats, one a decline and one a yes,
  // so a mix-up would show in the results below. Both are joined before the requests are checked.
  answers.push_back(std::async(std::launch::async, [&] { return server().respond_approval(other, id_b1, false, {}, {}); }));
  answers.push_back(std::async(std::launch::async, [&] { return server().respond_approval(thread, id_a2, true, {}, {}); }));
  for (auto& a : answers) EXPECT_TRUE(a.get());
  EXPECT_EQ(b1.get(), refusal(kDeclined));
  EXPECT_EQ(a2.get(), kGoOn);

  // The stop releases the two still waiting at the wait's next look; their cards say denied.
  auto stopped_at = std::chrono::steady_clock::now();
  // The stop is not sent through the answer channel. A waiting request reads the turn's stop flag
  // each time a slice of its wait runs out, so release takes up to about one hook_slice.
  runner().cancel(thread);
  EXPECT_EQ(a1.get(), refusal(kNotRunning));
  EXPECT_EQ(a3.get(), refusal(kNotRunning));
  // The bound is far wider than a prompt release needs, so that a slow machine does not fail the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s) << "the stop did not release them";
  // No polling is needed: on giving up, hook_request publishes the denied resolution before it
  // returns, and both futures have been read.
  for (const auto& id : {id_a1, id_a3}) EXPECT_EQ(card(thread, id)->status, ApprovalStatus::Denied) << id;
  // An answer that comes afterwards reached nobody, and says so.
  EXPECT_EQ(server().respond_approval(thread, id_a1, true, {}, {}).error(),
            "This request is no longer waiting for an answer");
  // The late yes must leave the card as it was, since the agent program has already been told no.
  EXPECT_EQ(card(thread, id_a1)->status, ApprovalStatus::Denied);
}

// A saved allow rule must settle both kinds of pending command, the hook's waiting call and the
// agent's own request, and must not touch a question.
TEST_F(Hooks, SavedRulesSettlePendingCommandCardsAndLeaveQuestions) {
  rules({rule("ask-deploy", PermissionKind::Command, "deploy", Effect::Ask)});
  auto& agent = run(thread, AgentKind::Api);
  auto waiting = ask(hook(thread, "command", {"deploy now"}));
  std::string hook_card = pending_card(thread);
  // The agent's own pending request for a command, and a question, as its output road leaves them.
  std::string reply = "r-" + thread;
  runner().turns.with([&](auto& turns) {
    turns.at(thread).approvals->with([&](auto& pending) {
      // Entered straight into the turn's pending map. The target is what a rule can be matched
      // against, and the JSON holds the id, q7, that the reply to the agent must carry.
      pending["own"] = PendingApproval{reply, root.path().string(), Target::of(PermissionKind::Command, "deploy it"),
                                       Json{{"id", "q7"}}};
      // Without a target there is no command for a rule to judge, so this entry has to survive the
      // new rule.
      pending["question"] = PendingApproval{reply, root.path().string(), std::nullopt, Json{{"id", "q8"}}};
    });
  });
  rules({rule("allow-deploy", PermissionKind::Command, "deploy", Effect::Allow)});
  EXPECT_EQ(waiting.get(), kGoOn);
  // The agent's own request is answered by a line written to the agent, whereas the hook's call is
  // answered through its future.
  EXPECT_TRUE(agent.saw(R"({"allow":true,"answers":{},"id":"q7","type":"reply"})"));
  // Two resolutions are expected, for the hook card and for "own". A third would mean that the
  // question had been settled as well.
  ASSERT_TRUE(eventually([&] { return events<ApprovalResolved>(thread).size() == 2; }));
  auto resolved = events<ApprovalResolved>(thread);
  for (const auto& r : resolved) {
    EXPECT_TRUE(r.allowed);
    EXPECT_TRUE(r.auto_);
    ASSERT_TRUE(r.rule);
    EXPECT_EQ(r.rule->rule_id, "allow-deploy");
  }
  EXPECT_EQ(card(thread, hook_card)->status, ApprovalStatus::Allowed);
  EXPECT_TRUE(card(thread, hook_card)->auto_);
  EXPECT_EQ(runner().turns.with([&](auto& turns) { return turns.at(thread).approvals->lock()->size(); }), 1u)
      << "the question stays pending";
}

// ---- answers to cards no running turn holds --------------------------------------------------------

class Answers : public Engine {
 protected:
  // A pending question card on the chat's reply, as an ended turn leaves it.
  std::string question_card() {
    // One question offers options and the other has none. Tests that answer only q1 thereby cover
    // a partly answered card.
    Approval approval{.id = "card-1", .title = "Questions"};
    approval.questions = {Question{.id = "q1", .question = "  Which colour? ", .options = {{"Red", ""}, {"Blue", ""}}},
                          Question{.id = "q2", .question = "Why?"}};
    EXPECT_TRUE(server().publish(thread, ApprovalRequested{"r-" + thread, approval}));
    return approval.id;
  }
};

// The question is trimmed and the chosen answers are joined with a comma and a space. No line
// results when the question's id has no entry, when its list is empty, or when its only answer is
// an empty string.
TEST_F(Answers, AnswerLinesNameEachAnsweredQuestion) {
  Question q{.id = "q1", .question = "  Which colour?\n"};
  EXPECT_EQ(answer::answer_message(q, {{"q1", {"Red", "Blue"}}}), "My answer to “Which colour?”: Red, Blue");
  EXPECT_EQ(answer::answer_message(q, {{"q2", {"Red"}}}), std::nullopt);
  EXPECT_EQ(answer::answer_message(q, {{"q1", {}}}), std::nullopt);
  EXPECT_EQ(answer::answer_message(q, {{"q1", {""}}}), std::nullopt);
}

// Answers are passed along with the decline, yet the card is only marked as denied. The cited rule
// is kept on the card, and auto_ stays false because a person decided.
TEST_F(Answers, ADeclinedCardIsOnlyMarkedAndASecondAnswerIsRefused) {
  std::string id = question_card();
  permissions::types::RuleRef cited{permissions::types::PermissionScope::chats(), "r9"};
  ASSERT_TRUE(server().respond_approval(thread, id, false, {{"q1", {"Red"}}}, cited));
  auto marked = card(thread, id);
  EXPECT_EQ(marked->status, ApprovalStatus::Denied);
  EXPECT_EQ(marked->rule, cited);
  EXPECT_FALSE(marked->auto_);
  // The count must still be that of the default rules: citing r9 does not create it.
  EXPECT_TRUE(server().settings().permissions.everywhere.rules.size() ==
              permissions::defaults::default_rules().size())
      << "a cited rule is recorded, not added";
  ASSERT_EQ(events<ApprovalResolved>(thread).size(), 1u);
  EXPECT_EQ(events<ApprovalResolved>(thread)[0].message_id, "r-" + thread);
  EXPECT_EQ(server().respond_approval(thread, id, true, {}, std::nullopt).error(), "This request was already answered");
  // An unknown card id gives the same error as a settled card, so callers cannot tell the two
  // apart by the sentence.
  EXPECT_EQ(server().respond_approval(thread, "no-such-card", true, {}, std::nullopt).error(),
            "This request was already answered");
}

TEST_F(Answers, AFailedSendPutsTheCardBackAndAFailedMarkSendsNothing) {
  std::string id = question_card();
  // A turn still starting refuses the message, so the send fails: the card is pending again and
  // the answer can be given again.
  auto starting = Starting::claim(runner(), thread);
  ASSERT_TRUE(starting);
  constexpr std::string_view kStarting = "This chat is still starting its turn; send again in a moment";
  auto sent = server().respond_approval(thread, id, true, {{"q1", {"Red"}}}, std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kStarting);
  // After the failed send the card must look untouched: pending, without answers and with no
  // resolution event, so that the person can answer again.
  EXPECT_EQ(card(thread, id)->status, ApprovalStatus::Pending);
  EXPECT_TRUE(card(thread, id)->answers.empty());
  EXPECT_TRUE(events<ApprovalResolved>(thread).empty());

  // A store that refuses the mark: the error, the card pending, nothing sent (the send's sentence
  // would be the answer otherwise).
  store().with_locked([](persistence::StoreState& s) {
    // The trigger aborts each update of the messages table with a text of its own. Being TEMP, it
    // belongs to this database connection and is not written into the stored schema.
    s.db.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  auto refused = server().respond_approval(thread, id, true, {{"q1", {"Red"}}}, std::nullopt);
  ASSERT_FALSE(refused);
  // The store's error, and not kStarting, shows that the mark is made before the send is tried.
  EXPECT_EQ(refused.error(), "Database error: refused");
  EXPECT_EQ(card(thread, id)->status, ApprovalStatus::Pending);
  store().with_locked([](persistence::StoreState& s) { s.db.exec("DROP TRIGGER refuse"); });
  // With the trigger gone the send's error is back, so the card was still open to an answer and
  // the trigger alone caused the other failure.
  EXPECT_EQ(server().respond_approval(thread, id, true, {{"q1", {"Red"}}}, std::nullopt).error(), kStarting);
  // Allowing a card without answered questions sends nothing and marks it.
  ASSERT_TRUE(server().respond_approval(thread, id, true, {}, std::nullopt));
  EXPECT_EQ(card(thread, id)->status, ApprovalStatus::Allowed);
}

TEST_F(Answers, AnsweredQuestionsOfAnEndedTurnGoToTheAgentAsAMessage) {
  std::string id = question_card();
  // The agent kept alive after its reply takes the answers as the person's next message.
  orchestration::testing::FakeAgent kept(orchestration::testing::script::kEcho);
  // The agent must be entered before the answer is given, since it is the one that receives the
  // message.
  ASSERT_TRUE(kept.enter(runner(), thread, AgentKind::Claude, true));
  ASSERT_TRUE(server().respond_approval(thread, id, true, {{"q1", {"Red"}}}, std::nullopt));
  EXPECT_EQ(card(thread, id)->status, ApprovalStatus::Allowed);
  ASSERT_EQ(events<ApprovalResolved>(thread).size(), 1u);
  auto answered = [&] {
    // Question and answer must stand on the same line, so a line that holds only one of them does
    // not count.
    for (const auto& line : kept.lines())
      if (line.find("Which colour?") != std::string::npos && line.find("Red") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(eventually(answered)) << "the answered question never reached the log";
  auto stored = server().thread(thread);
  ASSERT_TRUE(stored);
  // The answers are also stored in the thread as a message from the user, not merely passed to the
  // agent.
  EXPECT_EQ(stored->messages.back()->role, threads::messages::Role::User);
  EXPECT_NE(stored->messages.back()->text.find("Red"), std::string::npos);
}

// ---- secrets ---------------------------------------------------------------------------------------

class Secrets : public Engine {
 protected:
  // Runs request_secret on a thread of its own, because it blocks until there is an outcome. The
  // stop query is copied into the task, but whatever it captures by reference must outlive the
  // call.
  std::future<Result<std::string>> request(Json arguments, std::function<bool()> stopped = [] { return false; }) {
    return std::async(std::launch::async, [this, arguments = std::move(arguments), stopped] {
      return runner().request_secret(context(), thread, arguments, stopped);
    });
  }
  // Keeps the last secret card it sees, and any secret card satisfies it. It therefore suits a
  // test's first request; later requests must exclude known ids or count cards.
  std::string secret_card() {
    std::string id;
    EXPECT_TRUE(eventually([&] {
      for (const auto& c : cards(thread))
        if (c.secret) id = c.id;
      return !id.empty();
    }));
    return id;
  }
  static Json result(const Result<std::string>& r) {
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(*r).value_or(Json()) : Json();
  }
};

// Five requests run one after another in a single turn: saved, declined, timed out, cancelled by
// the relay and cancelled by a stop. The card counts further down depend on that order.
TEST_F(Secrets, SavedDeclinedStoppedAndTimedOut) {
  run(thread);
  const std::string nothing = secrets::tool_result(secrets::SecretStatus::Declined, std::nullopt);

  auto saved = request(Json{{"label", " API key "}, {"placeholder", "sk-..."}});
  std::string id = secret_card();
  EXPECT_EQ(card(thread, id)->title, "API key");
  // An empty value is refused without using up the request, so the real answer on the next line
  // still finds it waiting.
  EXPECT_EQ(server().answer_secret(thread, id, "").error(), "Enter the secret first");
  ASSERT_TRUE(server().answer_secret(thread, id, "sk-123"));
  auto got = saved.get();
  ASSERT_TRUE(got);
  auto path = result(got).value("file", "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << *got;
  // The agent is given a path and not the value, and the file may be read and written by its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(system::testing::read_file(path), "sk-123");
  EXPECT_EQ(card(thread, id)->secret->status, secrets::SecretStatus::Saved);

  auto declined = request(Json{{"label", "token"}});
  std::string second;
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : cards(thread))
      if (c.secret && c.id != id) second = c.id;
    return !second.empty();
  }));
  ASSERT_TRUE(server().answer_secret(thread, second, std::nullopt));
  EXPECT_EQ(declined.get(), Result<std::string>(nothing));
  EXPECT_EQ(card(thread, second)->secret->status, secrets::SecretStatus::Declined);

  // 200 ms is raised to one second.
  {
    // The manual clock is in place before the request starts, so the deadline is worked out from
    // it. The block ends its use before the cancellation checks.
    clock::testing::Manual time;
    const size_t others = time.sleepers();
    auto timing = request(Json{{"label", "pin"}, {"timeoutMs", 200}});
    ASSERT_TRUE(eventually([&] { return cards(thread).size() == 3; })) << "the third card never came";
    // Other sleepers may already exist, so the request's own wait is recognised as one more than
    // before. Advancing earlier could move the clock before the deadline was set, and the timing
    // below would be off.
    ASSERT_TRUE(time.wait_for_sleepers(others + 1)) << "the request never waited";
    // The asked 200 ms has long passed at 999 ms, yet the call must still wait. One more
    // millisecond reaches 1000, where now is no longer before the deadline and the request times
    // out.
    time.advance(999ms);
    EXPECT_EQ(timing.wait_for(0s), std::future_status::timeout) << "the request gave up before one second";
    time.advance(1ms);
    ASSERT_EQ(timing.wait_for(0s), std::future_status::ready) << "the request outlived one second";
    auto timed = timing.get();
    EXPECT_EQ(result(timed).value("status", ""), "timedOut");
    EXPECT_NE(timed->find("No secret was saved. Ask again if it is still needed."), std::string::npos);
  }

  // The relay's cancellation and a stopped turn both end the wait promptly.
  std::atomic<bool> cancelled{false};
  // The flag is read only after a slice of waiting has passed without an answer, so the card is
  // published even if the flag is set at once. That is why the next request brings the count to
  // five.
  auto by_relay = request(Json{{"label", "a"}}, [&] { return cancelled.load(); });
  cancelled = true;
  EXPECT_EQ(result(by_relay.get()).value("status", ""), "cancelled");
  auto by_stop = request(Json{{"label", "b"}});
  // Waiting for the fifth card makes sure the request got past its check for a running turn. A
  // stop before that check would give the not-running error instead of a "cancelled" result.
  ASSERT_TRUE(eventually([&] { return cards(thread).size() == 5; }));
  auto started = std::chrono::steady_clock::now();
  runner().cancel(thread);
  auto stopped = by_stop.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the stop did not end the wait";
  EXPECT_EQ(result(stopped).value("status", ""), "cancelled");
  // One resolution for each of the five requests, whichever way it ended.
  EXPECT_EQ(events<SecretResolved>(thread).size(), 5u);
  EXPECT_EQ(server().answer_secret(thread, id, "late").error(), "This request is no longer waiting for an answer");
}

TEST_F(Secrets, AnAnswerThatTookTheRequestFirstIsKeptPastTheDeadline) {
  run(thread);
  // The wait looks only every 30 s (an answer wakes it at once): an answer given after the deadline
  // passed, before the wait looked again, is still taken.
  runner().secret_slice = 30s;
  clock::testing::Manual time;
  const size_t others = time.sleepers();
  auto pending = request(Json{{"label", "pin"}, {"timeoutMs", 1000}});
  std::string id = secret_card();
  ASSERT_TRUE(time.wait_for_sleepers(others + 1)) << "the request never waited";
  // The deadline is at 1000 ms and the clock now stands at 1100, but the slice runs to 30 s. The
  // deadline is compared only when a slice ends without an answer, so the request is still open.
  time.advance(1100ms);  // past the deadline, before the wait looks again
  ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the wait looked before its slice ended";
  ASSERT_TRUE(server().answer_secret(thread, id, "1234"));
  // The answer wakes the wait and is taken without a look at the deadline, so the result is
  // "saved" and not "timedOut".
  EXPECT_EQ(result(pending.get()).value("status", ""), "saved");
}

TEST_F(Secrets, BadArgumentsAndAChatWithoutATurnShowNoCard) {
  // The label is valid here, so only the missing turn can be the reason. The empty stop query is
  // allowed, as request_secret tests it before calling it.
  EXPECT_EQ(runner().request_secret(context(), thread, Json{{"label", "key"}}, {}).error(), kNotRunning);
  run(thread);
  // A label of blanks counts as none. The turn is running by now, so the error can only come from
  // the arguments.
  EXPECT_EQ(runner().request_secret(context(), thread, Json{{"label", "  "}}, {}).error(), "Give the secret a label");
  // A turn running in one chat does not let a request through for another.
  EXPECT_EQ(runner().request_secret(context(), "other", Json{{"label", "key"}}, {}).error(), kNotRunning);
  EXPECT_TRUE(cards(thread).empty());
  EXPECT_TRUE(events<ApprovalRequested>(thread).empty());
}

}  // namespace
}  // namespace quorbelin::orchestration::approvals
