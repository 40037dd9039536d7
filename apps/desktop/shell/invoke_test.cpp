/*
 * Checks the way a page's call travels to a command and back, and the way unasked messages reach
 * the page. A call carries its arguments, its page and a responder; the command table either runs
 * the body at once or hands it to a pool, and the responder delivers a single answer. Events and
 * channel messages gather in an outbox until they are taken as one script. Pool jobs answer on
 * another thread, so the tests that use a pool wait with a time limit before they look at shared
 * state.
 */
#include "shell/invoke.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/commands.h"
#include "shell/pool.h"
#include "system/test_support.h"

namespace quorbelin::desktop::shell {
namespace {

// Gathers answers from whichever thread delivers them. The responders it makes hold a pointer to
// it, so it must outlive each of them and each job that holds one.
struct Answers {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Answer> list;
  Responder responder() {
    return Responder([this](Answer a) {
      std::lock_guard lock(mutex);
      list.push_back(std::move(a));
      // Notified with the lock held: a waiter needs the mutex to return, so it cannot destroy the
      // condition variable while notify_all is still using it.
      arrived.notify_all();
    });
  }
  // Waits until `n` answers are in, so that no pool job answers after the test let go of this.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so answers that came earlier count too; false means
    // the time ran out.
    return arrived.wait_for(lock, system::testing::kStuck, [&] { return list.size() >= n; });
  }
};

TEST(ResponderTest, AnswersOnceAndRejectsACallNobodyAnswered) {
  Answers answers;
  {
    Responder r = answers.responder();
    Responder copy = r;
    // Copies share one answered state: resolving the copy turns the later reject on the original
    // into a no-op, and neither destructor at the end of the block adds an answer.
    copy.resolve(Json(1));
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  answers.responder();  // dropped unanswered
  // One answer from the block and one from the dropped responder; "late" would have made it three.
  ASSERT_EQ(answers.list.size(), 2u);
  EXPECT_EQ(*answers.list[0], Json(1));
  EXPECT_EQ(answers.list[1].error(), "The command ended without an answer");
}

TEST(ResponderTest, WrittenTextReachesATextDelivererUnchangedAndAnyOtherAsItsValue) {
  std::vector<std::string> texts;
  Answers answers;
  Responder both([&](Answer a) { answers.list.push_back(std::move(a)); }, [&](std::string t) { texts.push_back(std::move(t)); });
  both.resolve_text(R"([{"b":1,"a":"\u00e9"}])");
  both.resolve(Json(2));
  EXPECT_EQ(texts, std::vector<std::string>{R"([{"b":1,"a":"\u00e9"}])"}) << "the text as written, once";
  EXPECT_TRUE(answers.list.empty());

  Responder values = answers.responder();
  values.resolve_text(R"({"b":1,"a":[true]})");
  // Ignored, because the line before already answered.
  values.resolve_text("[]");
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(json::write(*answers.list[0]), R"({"b":1,"a":[true]})") << "read back with its keys in order";
}

TEST(OutboxTest, EventsAndChannelMessagesKeepTheirOrderAndNumbering) {
  int wakes = 0;
  Outbox outbox([&] { ++wakes; });
  outbox.event("agent-event", Json::parse(R"({"a":1})"));
  EXPECT_TRUE(outbox.channel(5, outbox.page(), Json("x")));
  EXPECT_TRUE(outbox.channel(5, outbox.page(), Json("y")));
  EXPECT_TRUE(outbox.channel(9, outbox.page(), Json(nullptr)));
  // Four messages were queued, but only the first found the outbox empty and woke the loop; after
  // take() empties it, the next event wakes it again.
  EXPECT_EQ(wakes, 1) << "woken once per batch";
  // Numbers count per channel: channel 5 gets 0 and 1, while channel 9 starts at 0. Events carry
  // no number.
  EXPECT_EQ(outbox.take(),
            "(q=>{if(!q||!q.e||!q.c)return;q.e(\"agent-event\",{\"a\":1});q.c(5,0,\"x\");q.c(5,1,\"y\");"
            "q.c(9,0,null);})(window.__quorbelin)");
  EXPECT_EQ(outbox.take(), "");
  outbox.event("e", Json(2));
  EXPECT_EQ(wakes, 2);
  outbox.event_text("agent-event", R"({"b":[1]})");  // written by the event's own writer
  EXPECT_EQ(outbox.take(), "(q=>{if(!q||!q.e||!q.c)return;q.e(\"e\",2);q.e(\"agent-event\",{\"b\":[1]});})(window.__quorbelin)");
}

TEST(OutboxTest, ANewPageEndsTheChannelsOfTheOldOne) {
  Outbox outbox;
  uint64_t old_page = outbox.page();
  // Takes number 0 on the old page; the message sent after new_page() gets 0 again.
  outbox.channel(1, old_page, Json(1));
  outbox.event("update-status", Json(0));
  outbox.new_page();
  EXPECT_FALSE(outbox.channel(1, old_page, Json(2)));
  EXPECT_TRUE(outbox.channel(1, outbox.page(), Json(3)));
  EXPECT_EQ(outbox.take(), "(q=>{if(!q||!q.e||!q.c)return;q.e(\"update-status\",0);q.c(1,0,3);})(window.__quorbelin)")
      << "unsent messages of the old page are dropped; events stay; numbering starts again";
}

TEST(ChannelArgTest, ReadsTheChannelFormOrNamesWhatIsWrong) {
  auto outbox = std::make_shared<Outbox>();
  Call call{.command = "watch_skills", .args = Json::object(), .page = {"main", "main", outbox->page()}, .outbox = outbox};
  call.args["onChange"] = "__CHANNEL__:42";
  auto channel = channel_arg(call, "onChange");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->id(), 42u);
  EXPECT_TRUE(channel->send(Json("hello")));
  EXPECT_NE(outbox->take().find("q.c(42,0,\"hello\")"), std::string::npos);

  struct Case {
    Json value;
    std::string error;
  };
  // Each bad value must name the argument, the command and the value itself. "-1" shows that a
  // sign is not accepted in the ID.
  const Case cases[] = {
      {Json(nullptr), "invalid args `onChange` for command `watch_skills`: command watch_skills missing required key onChange"},
      {Json("__CHANNEL__:"), "invalid args `onChange` for command `watch_skills`: invalid channel value `__CHANNEL__:`, "
                             "expected a string in the `__CHANNEL__:ID` format"},
      {Json("channel-7"), "invalid args `onChange` for command `watch_skills`: invalid channel value `channel-7`, "
                          "expected a string in the `__CHANNEL__:ID` format"},
      {Json("__CHANNEL__:-1"), "invalid args `onChange` for command `watch_skills`: invalid channel value "
                               "`__CHANNEL__:-1`, expected a string in the `__CHANNEL__:ID` format"},
  };
  for (const Case& c : cases) {
    call.args["onChange"] = c.value;
    auto bad = channel_arg(call, "onChange");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), c.error);
  }
  // A number is refused for its type before its form matters; only the start of that message is
  // compared.
  call.args["onChange"] = 5;
  EXPECT_TRUE(channel_arg(call, "onChange").error().starts_with("invalid args `onChange` for command `watch_skills`: invalid type"));
}

TEST(CommandTableTest, SyncBodiesRunInsideTheRouterAndAsyncOnesOnThePool) {
  ThreadPool pool("test-pool", 1, 4);
  CommandTable table(pool);
  std::thread::id here = std::this_thread::get_id();
  std::promise<std::thread::id> async_thread;
  table.add("echo_sync", Mode::Sync, [&](const CommandCall& c) -> Answer {
    EXPECT_EQ(std::this_thread::get_id(), here);
    return c.args();
  });
  table.add("echo_async", Mode::Async, [&](const CommandCall& c) -> Answer {
    // Set before the body returns, so the thread id can be known while the answer is still on its
    // way. That is why the answer is waited for separately below.
    async_thread.set_value(std::this_thread::get_id());
    return c.args();
  });
  table.add("explodes", Mode::Sync, [](const CommandCall&) -> Answer { throw std::runtime_error("boom"); });

  Answers answers;
  Call call{.command = "echo_sync", .args = Json::parse(R"({"k":1})"), .responder = answers.responder()};
  EXPECT_TRUE(table.route(call));
  // Read without the lock: a synchronous body has answered on this thread by the time route()
  // returns.
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(*answers.list[0], Json::parse(R"({"k":1})"));

  Call async_call{.command = "echo_async", .args = Json::object(), .responder = answers.responder()};
  EXPECT_TRUE(table.route(async_call));
  auto worker = async_thread.get_future();
  ASSERT_EQ(worker.wait_for(system::testing::kStuck), std::future_status::ready);
  EXPECT_NE(worker.get(), here);
  // Without this wait the pool's answer could land after the one from "explodes", and list.back()
  // would be the wrong one.
  ASSERT_TRUE(answers.wait_for(2)) << "the asynchronous command never answered";

  Call bad{.command = "explodes", .args = Json::object(), .responder = answers.responder()};
  // Still true although the body throws: the command was found, and the exception becomes its
  // rejection.
  EXPECT_TRUE(table.route(bad));
  // Needs no responder, since route() leaves a name it does not know to its caller.
  Call unknown{.command = "Echo_sync", .args = Json::object()};
  EXPECT_FALSE(table.route(unknown)) << "names are compared byte for byte";
  std::lock_guard lock(answers.mutex);
  EXPECT_EQ(answers.list.back().error(), "command explodes failed unexpectedly: boom");
}

TEST(ThreadPoolTest, GrowsWhenEveryThreadIsBusy) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  ThreadPool pool("test-pool", 1, 8);
  // Each job holds its thread until the gate opens, so all three can start only when each has a
  // thread of its own.
  for (int i = 0; i < 3; ++i)
    pool.submit([&, gate] {
      ++started;
      gate.wait();
    });
  // EXPECT rather than ASSERT, so that a failure still goes on to open the gate for the blocked
  // jobs.
  EXPECT_TRUE(system::testing::eventually([&] { return started == 3; }))
      << started.load() << " of 3 jobs started: a blocked job held the others up";
  release.set_value();
}

}  // namespace
}  // namespace quorbelin::desktop::shell
