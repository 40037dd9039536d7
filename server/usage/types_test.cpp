/*
 * Pins both directions for an unknown reset time: written as an explicit null, and read back as
 * equal from text without the key.
 */
#include "usage/types.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace quorbelin::usage::types {
namespace {

TEST(UsageWindow, UnknownResetIsWrittenAsNull) {
  UsageWindow window{"Weekly", 12.5, std::nullopt};
  EXPECT_EQ(json::to_text(window), R"({"label":"Weekly","usedPercent":12.5,"resetsAt":null})");
  EXPECT_EQ(*json::from_text<UsageWindow>(R"({"label":"Weekly","usedPercent":12.5})"), window);
}

}  // namespace
}  // namespace quorbelin::usage::types
