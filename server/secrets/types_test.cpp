/*
 * Checks the JSON form of a secret's state, where the placeholder may be missing but the status
 * may not.
 */
#include "secrets/types.h"

#include <gtest/gtest.h>

namespace quorbelin::secrets {
namespace {

TEST(Secret, PlaceholderOnlyWhenPresentStatusRequired) {
  EXPECT_EQ(json::to_text(Secret{std::nullopt, SecretStatus::TimedOut}), R"({"status":"timedOut"})");
  EXPECT_EQ(json::to_text(Secret{"ghp_…", SecretStatus::Pending}), R"({"placeholder":"ghp_…","status":"pending"})");
  EXPECT_EQ(json::from_text<Secret>(R"({"placeholder":"x"})").error(), "missing field `status`");
  // The C++ spelling is refused; the error lists the JSON spellings in the order of the name
  // table.
  EXPECT_EQ(json::from_text<Secret>(R"({"status":"TimedOut"})").error(),
            "unknown variant `TimedOut`, expected one of `pending`, `saved`, `declined`, `cancelled`, `timedOut`");
}

}  // namespace
}  // namespace quorbelin::secrets
