/*
 * Checks both ends of the one-slot channel: what becomes of a value that is sent, refused or never
 * taken, and that a timed wait follows a clock the test moves by hand.
 */
#include "base/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorbelin::handoff {
namespace {

using namespace std::chrono_literals;

TEST(Handoff, AValueIsTakenOnceAndADroppedEndClosesTheChannel) {
  auto [sender, receiver] = channel<int>();
  EXPECT_TRUE(sender.send(1));
  EXPECT_FALSE(sender.send(2)) << "a second value took the slot";
  EXPECT_EQ(receiver.recv(), 1);
  { Sender<int> gone = std::move(sender); }
  // The block above destroyed the sender it moved into, which closed the channel, so this returns
  // at once instead of blocking.
  EXPECT_EQ(receiver.recv().error(), RecvError::Closed);

  auto [late, dropped] = channel<int>();
  EXPECT_TRUE(late.send(3));
  EXPECT_EQ(dropped.close(), 3) << "the value sent but never taken is given back";
  EXPECT_FALSE(late.send(4)) << "a send to a closed receiver succeeded";
}

TEST(Handoff, AWaitEndsByTheEngineClock) {
  clock::testing::Manual time;
  auto [sender, receiver] = channel<int>();
  std::atomic<bool> timed_out{false};
  std::thread waiter([&] { timed_out = receiver.recv_for(1s).error() == RecvError::TimedOut; });
  // Time moves only once the thread is waiting; 999 ms must leave the 1 s wait running.
  ASSERT_TRUE(time.wait_for_sleepers(1)) << "the receiver never waited";
  time.advance(999ms);
  EXPECT_EQ(time.sleepers(), 1u) << "the wait ended before its limit";
  time.advance(1ms);
  waiter.join();
  EXPECT_TRUE(timed_out);
}

}  // namespace
}  // namespace quorbelin::handoff
