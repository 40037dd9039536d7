/*
 * Generates a batch of ids to test their form and distinctness, then feeds the two format checks
 * near misses.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace quorbelin::uuid {
namespace {

TEST(Uuid, NewIdsAreDistinctLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = v4();
    EXPECT_TRUE(is_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, RecognisesOnlyTheCanonicalForm) {
  EXPECT_TRUE(is_uuid("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(is_v4("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(is_uuid("3F0C2C1E-9A4B-4D6E-8F10-2B3C4D5E6F70"));
  EXPECT_FALSE(is_uuid("../../etc"));
  EXPECT_FALSE(is_uuid("3f0c2c1e9a4b4d6e8f102b3c4d5e6f70"));
  // The explicit length keeps the NUL in the string, so its size is 36 and the digit check has to
  // refuse it.
  EXPECT_FALSE(is_uuid(std::string("3f0c2c1e-9a4b-4d6e-8f10-2b3c4d5e6f7\0", 36)));
}

}  // namespace
}  // namespace quorbelin::uuid
