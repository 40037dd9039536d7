// The start-up repair finds the check runs left running through the store's narrow query instead of
// reading every conversation: whatever shape a thread has, the query must name exactly the threads
// a read of every conversation would.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "persistence/store.h"
#include "persistence/test_support.h"
#include "persistence/threads.h"

namespace quorbelin::persistence {
namespace {

using testing::msg;
using testing::TempDir;
using ::quorbelin::threads::messages::CheckStatus;
using ::quorbelin::threads::messages::MessageStatus;
using ::quorbelin::threads::messages::TurnChecks;

// The message otherwise stays as `msg` makes it, so a shape differs from a plain one by its checks
// alone. `output` lets a case put misleading text inside the record.
Message checked(std::string id, CheckStatus status, std::optional<std::string> output = std::nullopt) {
  Message m = msg(std::move(id));
  m.checks = TurnChecks{.status = status, .command = "make test", .output = std::move(output), .at = 5};
  return m;
}

Thread thread_of(std::string id, std::vector<Message> messages) {
  Thread t;
  t.id = std::move(id);
  t.title = t.id;
  for (auto& m : messages) t.messages.emplace_back(std::move(m));
  return t;
}

// Three answers are compared: the `running` flag written beside each shape, a scan of every
// message, and the narrow query.
TEST(RunningChecksQuery, NamesExactlyTheThreadsAFullReadFinds) {
  Message streaming = checked("s1", CheckStatus::Running);
  streaming.status = MessageStatus::Streaming;  // cancelled by the opening; its checks stay running
  struct Shape {
    Thread thread;
    const char* raw_checks = nullptr;  // written over the first message's column, as a damaged file has it
    bool running;
  };
  // Several shapes are there to defeat a plain text search of the column. `says-running` carries
  // the words in its output while its status is passed, and `spaced` is a running record with
  // blanks and another key order. `damaged` breaks off in the middle and `not-a-record` is valid
  // JSON but a bare string, so neither counts as running.
  std::vector<Shape> shapes = {
      {thread_of("empty", {}), nullptr, false},
      {thread_of("plain", {msg("p1"), msg("p2")}), nullptr, false},
      {thread_of("last", {msg("l1"), checked("l2", CheckStatus::Running)}), nullptr, true},
      {thread_of("early", {checked("e1", CheckStatus::Running), msg("e2"), msg("e3")}), nullptr, true},
      {thread_of("twice", {checked("t1", CheckStatus::Running), checked("t2", CheckStatus::Running)}), nullptr, true},
      {thread_of("ended", {checked("n1", CheckStatus::Passed), checked("n2", CheckStatus::Failed),
                           checked("n3", CheckStatus::TimedOut), checked("n4", CheckStatus::NotRun)}),
       nullptr, false},
      {thread_of("says-running", {checked("o1", CheckStatus::Passed, "\"status\":\"running\"")}), nullptr, false},
      {thread_of("streaming", {msg("s0"), streaming}), nullptr, true},
      {thread_of("damaged", {msg("d1")}), R"({"status":"running","at":)", false},
      {thread_of("not-a-record", {msg("r1")}), R"("running")", false},
      {thread_of("spaced", {msg("w1")}), R"({ "at" : 3 , "status" : "running" })", true},
  };

  TempDir dir;
  {
    // The store is closed at the end of this block, before the raw connection rewrites columns
    // beneath it.
    auto store = Store::open(dir.path());
    ASSERT_TRUE(store) << store.error();
    std::vector<Thread> threads;
    for (const auto& s : shapes) threads.push_back(s.thread);
    ASSERT_TRUE((*store)->insert_threads(std::move(threads)));
  }
  {
    auto db = testing::raw(dir / kDatabaseFile);
    for (const auto& s : shapes) {
      if (!s.raw_checks) continue;
      SQLite::Statement set(db, "UPDATE messages SET checks = ?1 WHERE id = ?2");
      set.bind(1, s.raw_checks);
      // Each shape with raw text has exactly one message, so the first is the one to overwrite.
      set.bind(2, s.thread.messages.front()->id);
      // An id that matched no row would leave the shape undamaged and its case meaningless.
      ASSERT_EQ(set.exec(), 1);
    }
  }

  // Opened again so that both readings below start from the altered file.
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store) << store.error();
  auto narrow = (*store)->with_locked([](StoreState& s) { return threads::running_checks_threads(s.db); });
  ASSERT_TRUE(narrow) << narrow.error().message;
  // A multiset keeps duplicates: `twice` has two running messages, and a query naming it once per
  // message would fail the comparison.
  std::multiset<std::string> found(narrow->begin(), narrow->end());

  std::multiset<std::string> full, expected;
  for (const Thread& t : (*store)->threads())
    if (std::any_of(t.messages.begin(), t.messages.end(),
                    [](const auto& m) { return m->checks && m->checks->status == CheckStatus::Running; }))
      full.insert(t.id);
  for (const auto& s : shapes)
    if (s.running) expected.insert(s.thread.id);

  // The full read is checked against the table first, so a mistake in a shape's flag shows up
  // apart from a mistake in the query.
  EXPECT_EQ(full, expected) << "the table's expectations disagree with a full read";
  EXPECT_EQ(found, full);
}

}  // namespace
}  // namespace quorbelin::persistence
