/*
 * Tests the hand-over of a person's secret from answer_secret to the receiver that Waiters::add
 * returned, using real files under a temporary runtime folder. A request is registered first, then
 * answered, declined or given up. The checks look at both ends: the status the answering side
 * gets, and what the receiver yields. Counting the files left on disk shows who owned the secret
 * at the end.
 */
#include "secrets/waiters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "system/test_support.h"

namespace quorbelin::secrets {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using system::testing::mode_of;
using system::testing::read_file;
using system::testing::TempDir;

constexpr const char* kNotWaiting = "This request is no longer waiting for an answer";

class Answers : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }
  size_t files() const {
    std::error_code ec;
    // The error_code overload keeps a folder that does not exist yet from throwing; it counts as 0
    // files.
    auto it = stdfs::directory_iterator(runtime / "quorbelin/secrets", ec);
    return ec ? 0 : std::distance(it, stdfs::directory_iterator());
  }
  TempDir runtime;
  Waiters waiters;
};

TEST_F(Answers, EmptyAnswerKeepsTheCardWaitingUntilAValueComes) {
  auto rx = waiters.add("ap-1", "th-1");
  EXPECT_EQ(answer_secret(waiters, "th-1", "ap-1", "").error(), "Enter the secret first");
  // TimedOut, not Disconnected: the table still holds the sender, so the refused answer did not
  // use up the request.
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::TimedOut);

  ASSERT_TRUE(answer_secret(waiters, "th-1", "ap-1", "   "));  // spaces are a value, saved as typed
  auto got = rx.recv_for(1s);
  // Two layers: `got` is false on a receive error, `*got` is empty when the person declined. Only
  // past both is `**got` a path.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(read_file(**got), "   ");
  EXPECT_EQ(mode_of(**got), 0600u);

  EXPECT_EQ(answer_secret(waiters, "th-1", "ap-1", "again").error(), kNotWaiting);
  EXPECT_FALSE(waiters.remove("ap-1"));
  EXPECT_EQ(files(), 1u);
}

TEST_F(Answers, OnlyTheRequestsOwnThreadMayAnswer) {
  auto rx = waiters.add("ap-1", "th-1");
  EXPECT_EQ(answer_secret(waiters, "th-2", "ap-1", "s").error(), kNotWaiting);
  EXPECT_EQ(answer_secret(waiters, "th-1", "ap-9", "s").error(), kNotWaiting);
  EXPECT_EQ(files(), 0u);
  // The two refusals above must leave the entry in place for its own thread.
  EXPECT_TRUE(answer_secret(waiters, "th-1", "ap-1", "s"));
}

TEST_F(Answers, DecliningSavesNothing) {
  auto rx = waiters.add("ap-1", "th-1");
  ASSERT_TRUE(answer_secret(waiters, "th-1", "ap-1", std::nullopt));
  auto got = rx.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_FALSE(stdfs::exists(runtime / "quorbelin"));
}

TEST_F(Answers, AWaiterThatGaveUpHasItsFileDeleted) {
  {
    // Leaving the scope drops the receiver while the entry stays in the table, so the answer finds
    // the request but its send fails.
    auto rx = waiters.add("ap-1", "th-1");
  }  // the turn stopped without removing its entry
  EXPECT_EQ(answer_secret(waiters, "th-1", "ap-1", "s").error(), kNotWaiting);
  EXPECT_EQ(files(), 0u);

  // Handed over but never taken: the receiver deletes it as it goes.
  {
    auto rx = waiters.add("ap-2", "th-1");
    ASSERT_TRUE(answer_secret(waiters, "th-1", "ap-2", "s"));
    EXPECT_EQ(files(), 1u);
  }
  EXPECT_EQ(files(), 0u);
}

TEST_F(Answers, FailedStoreKeepsTheRequestWaiting) {
  auto rx = waiters.add("ap-1", "th-1");
  // A plain file where a folder is needed makes the save fail with ENOTDIR, error 20.
  system::testing::write_file(runtime / "quorbelin", "in the way");
  EXPECT_EQ(answer_secret(waiters, "th-1", "ap-1", "s").error(),
            "Could not save the secret: Not a directory (os error 20)");
  stdfs::remove(runtime / "quorbelin");
  ASSERT_TRUE(answer_secret(waiters, "th-1", "ap-1", "s"));
  auto got = rx.recv_for(1s);
  ASSERT_TRUE(got && *got);
}

TEST_F(Answers, WaitingSideThatGivesUpRemovesItsEntryOnce) {
  auto rx = waiters.add("ap-1", "th-1");
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::TimedOut);
  EXPECT_TRUE(waiters.remove("ap-1"));
  EXPECT_FALSE(waiters.remove("ap-1"));
  // Removing the entry dropped the last sender, so this unlimited wait returns instead of
  // blocking.
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(answer_secret(waiters, "th-1", "ap-1", std::nullopt).error(), kNotWaiting);

  // Registering the same id again closes the earlier receiver.
  auto first = waiters.add("ap-2", "th-1");
  auto second = waiters.add("ap-2", "th-1");
  EXPECT_EQ(first.recv_for(1s).error(), RecvError::Disconnected);
  ASSERT_TRUE(answer_secret(waiters, "th-1", "ap-2", std::nullopt));
  EXPECT_TRUE(second.recv_for(1s).has_value());
}

TEST_F(Answers, OfRacingAnswersExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    std::string id = "ap-" + std::to_string(round);
    auto rx = waiters.add(id, "th-1");
    std::atomic<int> won{0};
    std::vector<std::thread> people;
    for (int i = 0; i < 4; ++i)
      people.emplace_back([&, i] {
        if (answer_secret(waiters, "th-1", id, "s" + std::to_string(i))) ++won;
      });
    // The threads borrow `id` and `won` by reference, so they must end before the round does.
    for (auto& t : people) t.join();
    EXPECT_EQ(won.load(), 1);
    // Taking the answer also keeps its file: an untaken one would be deleted with `rx`, and the
    // final count would fall short of 20.
    ASSERT_TRUE(rx.recv_for(1s).has_value());
  }
  EXPECT_EQ(files(), 20u);  // no file of a losing answer left behind
}

}  // namespace
}  // namespace quorbelin::secrets
