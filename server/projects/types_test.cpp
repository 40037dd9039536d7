/*
 * Pins the JSON form of the project records: which keys are needed, what is refused and the order
 * in which keys are written.
 */
#include "projects/types.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace quorbelin::projects {
namespace {

// Input keys come in another order and with an extra one; output follows the record's field order.
// A repeated key is an error rather than the last value winning.
TEST(Project, AllThreeKeysRequiredOthersDropped) {
  auto p = json::from_text<Project>(R"({"path":"/home/me/app","extra":[1],"name":"app","id":"p1"})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(json::to_text(*p), R"({"id":"p1","name":"app","path":"/home/me/app"})");
  EXPECT_EQ(json::from_text<Project>(R"({"id":"p1","name":"app"})").error(), "missing field `path`");
  EXPECT_EQ(json::from_text<Project>(R"({"id":"p1","name":"app","path":"/a","path":"/b"})").error(),
            "duplicate field `path`");
  auto list = json::from_text<std::vector<Project>>(R"([{"id":"a","name":"a","path":"/a"}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0), (Project{"a", "a", "/a"}));
}

TEST(Folder, WrittenWithItsThreeKeysInOrder) {
  EXPECT_EQ(json::to_text(Folder{"f1", "p1", "Bugs"}), R"({"id":"f1","projectId":"p1","name":"Bugs"})");
}

}  // namespace
}  // namespace quorbelin::projects
