#include "base/once.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorbelin {
namespace {

TEST(SetOnce, FirstValueWinsAndIsVisibleToOtherThreads) {
  static SetOnce<std::string> value;  // process-wide, as every one is: its value outlives it
  EXPECT_EQ(value.get(), nullptr);
  std::thread reader([&] {
    while (!value.get()) std::this_thread::yield();
    EXPECT_EQ(*value.get(), "first");
  });
  EXPECT_TRUE(value.set("first"));
  EXPECT_FALSE(value.set("second"));
  reader.join();
  EXPECT_EQ(*value.get(), "first");
}

}  // namespace
}  // namespace quorbelin
