/*
 * Checks how a channel behaves in its unbounded, bounded and one-shot forms: order, disconnection,
 * waiting and the values handed back on closing. A table of scripted steps covers what a single
 * thread can see, and the tests after it add threads for timeouts, full channels and several
 * producers. Where a test depends on a wait, it installs the manual clock first, lets the other
 * thread show up as a sleeper and only then acts, so the outcome does not hang on scheduling. The
 * last two tests do without that clock and check totals that hold for any interleaving.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

namespace quorbelin::channel {
namespace {

using namespace std::chrono_literals;

enum class Kind { Unbounded, Bounded, OneShot };

// One step of a case, done on the test's own thread. Senders are numbered in the order they came:
// 0 is the channel's own, each Clone adds the next.
struct Step {
  enum Op { Send, Recv, TryRecv, Clone, DropSender, DropReceiver } op;
  int value = 0;       // Send: the value; Recv/TryRecv: the value expected when `error` is unset
  // An index into the senders made so far; a dropped sender keeps its place, so later numbers do
  // not shift.
  size_t sender = 0;   // Send, Clone, DropSender: which sender
  bool sent = true;    // Send: the expected answer
  std::optional<RecvError> error = {};  // Recv/TryRecv: the error expected
};

struct Case {
  const char* name;
  Kind kind;
  // Read only for Bounded; rows of the other kinds put 0 here.
  size_t capacity;
  std::vector<Step> steps;
};

Step send(int value, size_t sender = 0, bool sent = true) { return {Step::Send, value, sender, sent}; }
Step recv(int value) { return {Step::Recv, value}; }
// The zeros and `true` merely fill the fields before `error`; once an error is set, `value` is not
// looked at.
Step recv_fails(RecvError error) { return {Step::Recv, 0, 0, true, error}; }
Step try_recv(int value) { return {Step::TryRecv, value}; }
Step try_fails(RecvError error) { return {Step::TryRecv, 0, 0, true, error}; }
Step clone(size_t sender = 0) { return {Step::Clone, 0, sender}; }
Step drop_sender(size_t sender = 0) { return {Step::DropSender, 0, sender}; }
Step drop_receiver() { return {Step::DropReceiver}; }

// Steps run one after another on a single thread, so a row must not hold one that would wait: a
// recv needs a queued value or a disconnected channel, and a bounded send needs room. With
// capacity 2, sending 1 and 2 fills the channel, and taking 1 frees the place that 3 then uses.
const Case kCases[] = {
    {"values come out in the order they went in", Kind::Unbounded, 0,
     {send(1), send(2), send(3), recv(1), try_recv(2), recv(3), try_fails(RecvError::Empty)}},
    {"what was sent before the last sender went is still taken", Kind::Unbounded, 0,
     {send(1), send(2), drop_sender(), recv(1), recv(2), recv_fails(RecvError::Disconnected),
      try_fails(RecvError::Disconnected)}},
    {"a copy of the sender keeps the channel open", Kind::Unbounded, 0,
     {clone(), drop_sender(0), try_fails(RecvError::Empty), send(7, 1), drop_sender(1), recv(7),
      recv_fails(RecvError::Disconnected)}},
    {"a send to a dropped receiver fails", Kind::Unbounded, 0, {drop_receiver(), send(1, 0, false)}},
    {"a bounded channel takes sends again once a value was taken", Kind::Bounded, 2,
     {send(1), send(2), recv(1), send(3), recv(2), recv(3), try_fails(RecvError::Empty)}},
    {"a bounded channel disconnects like any other", Kind::Bounded, 1,
     {send(1), drop_sender(), recv(1), recv_fails(RecvError::Disconnected)}},
    {"a bounded send to a dropped receiver fails", Kind::Bounded, 1, {drop_receiver(), send(1, 0, false)}},
    {"a one-shot channel carries one value and is then closed", Kind::OneShot, 0,
     {send(1), send(2, 0, false), recv(1), try_fails(RecvError::Disconnected),
      recv_fails(RecvError::Disconnected)}},
    {"only the first of two one-shot senders gets through", Kind::OneShot, 0,
     {clone(), send(5, 1), send(6, 0, false), recv(5)}},
    {"a one-shot sender dropped without a value disconnects", Kind::OneShot, 0,
     {try_fails(RecvError::Empty), drop_sender(), recv_fails(RecvError::Disconnected)}},
    {"a one-shot send to a dropped receiver fails", Kind::OneShot, 0, {drop_receiver(), send(1, 0, false)}},
};

TEST(Channel, SemanticsTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [first, receiver] = c.kind == Kind::Unbounded ? unbounded<int>()
                             : c.kind == Kind::Bounded ? bounded<int>(c.capacity)
                                                       : one_shot<int>();
    // The first sender is moved in, not copied, because a second live handle would keep the
    // channel connected after DropSender.
    std::vector<Sender<int>> senders;
    senders.push_back(std::move(first));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.op) {
        case Step::Send:
          EXPECT_EQ(senders.at(step.sender).send(step.value), step.sent);
          break;
        case Step::Recv:
        case Step::TryRecv: {
          auto got = step.op == Step::Recv ? receiver.recv() : receiver.try_recv();
          if (step.error) {
            // ASSERT leaves the test on a mismatch, since error() below may be read only when
            // there is no value; the message reads *got only when there is one.
            ASSERT_FALSE(got) << "got " << *got;
            EXPECT_EQ(got.error(), *step.error);
          } else {
            ASSERT_TRUE(got) << "error " << static_cast<int>(got.error());
            EXPECT_EQ(*got, step.value);
          }
          break;
        }
        case Step::Clone: senders.push_back(senders.at(step.sender)); break;
        case Step::DropSender: senders.at(step.sender).reset(); break;
        // The receiver object outlives this step, so a later step may still call it; the untaken
        // values close() returns are ignored.
        case Step::DropReceiver: receiver.close(); break;
      }
    }
  }
}

TEST(Channel, ClosingGivesBackWhatWasNeverTaken) {
  auto [sender, receiver] = one_shot<std::string>();
  EXPECT_TRUE(sender.connected());
  EXPECT_TRUE(sender.send("secret file"));
  EXPECT_EQ(receiver.close(), std::vector<std::string>{"secret file"});
  EXPECT_FALSE(sender.connected());

  auto [many, rx] = unbounded<int>();
  many.send(1);
  many.send(2);
  EXPECT_EQ(rx.recv(), 1);
  // 1 was already taken, so 2 alone is left to hand back.
  EXPECT_EQ(rx.close(), std::vector<int>{2});
  EXPECT_TRUE(rx.close().empty()) << "a closed receiver gave something back twice";
}

TEST(Channel, ATimedWaitEndsByTheEngineClock) {
  clock::testing::Manual time;
  auto [sender, receiver] = one_shot<int>();
  std::atomic<bool> timed_out{false};
  std::thread waiter([&] { timed_out = receiver.recv_for(1s).error() == RecvError::TimedOut; });
  // The waiter must be registered before time moves: its limit is counted from the clock's reading
  // when it starts, so an earlier advance would push the limit past the 1000 ms moved below.
  ASSERT_TRUE(time.wait_for_sleepers(1)) << "the receiver never waited";
  time.advance(999ms);
  EXPECT_EQ(time.sleepers(), 1u) << "the wait ended before its limit";
  time.advance(1ms);
  waiter.join();
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(sender.send(3)) << "a timed-out wait closed the channel";
  // 3 is already queued, so this returns without waiting; no other thread is left to move the
  // clock on.
  EXPECT_EQ(receiver.recv_for(1s), 3);
}

TEST(Channel, ATimedWaitEndsWhenAValueOrTheLastSenderComes) {
  clock::testing::Manual time;
  auto [sender, receiver] = unbounded<int>();
  std::atomic<bool> first{false};
  // The sender is moved into the thread, which makes `tx` the last one, so that its reset
  // disconnects the channel. Time is never advanced here, so neither one-hour wait can end by its
  // limit.
  std::thread producer([&, tx = std::move(sender)]() mutable {
    ASSERT_TRUE(time.wait_for_sleepers(1));
    tx.send(4);
    while (!first) std::this_thread::yield();
    // Without the `first` flag above, this could still count the receiver's first wait, which
    // stays registered until that thread has left it, and the reset would come before the second
    // wait began.
    ASSERT_TRUE(time.wait_for_sleepers(1));
    tx.reset();
  });
  EXPECT_EQ(receiver.recv_for(1h), 4);
  first = true;
  EXPECT_EQ(receiver.recv_for(1h).error(), RecvError::Disconnected);
  producer.join();
}

TEST(Channel, AFullBoundedSendWaitsForRoomAndFailsWhenTheReceiverGoes) {
  clock::testing::Manual time;  // a thread waiting on the channel counts as waiting on the clock
  auto [sender, receiver] = bounded<int>(1);
  ASSERT_TRUE(sender.send(1));
  // -1 stands for no answer yet; the bool from send() later turns it into 1 or 0.
  std::atomic<int> answer{-1};
  std::thread blocked([&] { answer = sender.send(2); });
  ASSERT_TRUE(time.wait_for_sleepers(1)) << "the send into a full channel did not wait";
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(receiver.recv(), 1);
  blocked.join();
  EXPECT_EQ(answer, 1) << "taking a value did not let the waiting send in";

  std::thread refused([&] { answer = sender.send(3); });
  // The earlier thread has been joined, so the one sleeper counted here is the new send, held up
  // because 2 was taken and the channel of one is empty only if 3 is not yet in.
  ASSERT_TRUE(time.wait_for_sleepers(1));
  receiver.close();
  refused.join();
  EXPECT_EQ(answer, 0) << "a send waiting for room outlived the receiver";
}

// Several producers through a small bounded channel: every value arrives once, each producer's in
// its order, and the receiver learns the end when the last producer has gone.
TEST(Channel, ProducersAndAConsumerOnThreads) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  auto [sender, receiver] = bounded<std::pair<int, int>>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx = sender] mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  // Each producer holds its own copy, so this one must go too, or recv() would never report the
  // end and the loop below would not finish.
  sender.reset();
  std::vector<int> next(kProducers, 0);
  int total = 0;
  for (;;) {
    auto got = receiver.recv();
    if (!got) {
      EXPECT_EQ(got.error(), RecvError::Disconnected);
      break;
    }
    auto [p, i] = *got;
    // Comparing with the next expected number catches a lost, repeated or swapped value at once:
    // after 0 and 1 from a producer, anything but 2 fails.
    ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
    ++next[p];
    ++total;
  }
  for (auto& t : producers) t.join();
  // Catches values lost at a producer's tail, which the order check cannot see; 4 times 20000
  // makes 80000.
  EXPECT_EQ(total, kProducers * kEach);
}

// A consumer that stops listening half-way: the producers' sends fail instead of waiting forever.
TEST(Channel, ProducersStopWhenTheConsumerGoes) {
  auto [sender, receiver] = bounded<int>(4);
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, tx = sender] mutable {
      for (int i = 0; i < 100000; ++i)
        if (!tx.send(i)) {
          ++refused;
          return;
        }
    });
  sender.reset();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(receiver.recv());
  // Must come before the joins, as producers may be waiting for room that nobody will make any
  // more.
  receiver.close();
  for (auto& t : producers) t.join();
  EXPECT_EQ(refused, 3);
}

}  // namespace
}  // namespace quorbelin::channel
