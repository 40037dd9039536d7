#include "permissions/types.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace quorbelin::permissions::types {
namespace {

TEST(PermissionScope, ReadsAndWritesTheThreeScopes) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {R"({"type":"everywhere"})", R"({"type":"everywhere"})", nullptr},
      {R"({"projectId":"p1","type":"project"})", R"({"type":"project","projectId":"p1"})", nullptr},
      {R"({"type":"chats","projectId":null})", R"({"type":"chats"})", nullptr},
      {R"({"type":"project"})", nullptr, "missing field `projectId`"},
      {R"({"type":"chats","projectId":"p1"})", nullptr, "invalid type: string \"p1\", expected null"},
      {R"({"type":"Project","projectId":"p1"})", nullptr,
       "unknown variant `Project`, expected one of `everywhere`, `chats`, `project`"},
      {R"({"projectId":"p1"})", nullptr, "missing field `type`"},
      {R"("everywhere")", nullptr, "invalid type: string \"everywhere\", expected internally tagged enum PermissionScope"},
  };
  for (const auto& c : cases) {
    auto s = json::from_text<PermissionScope>(c.in);
    if (c.out) {
      ASSERT_TRUE(s) << c.in << ": " << s.error();
      EXPECT_EQ(json::to_text(*s), c.out);
    } else {
      EXPECT_EQ(s.error(), c.error) << c.in;
    }
  }
}

TEST(RuleRef, RuleIdIsLeftOutWhenAbsent) {
  for (const char* in : {R"({"scope":{"type":"everywhere"},"ruleId":null})", R"({"scope":{"type":"everywhere"}})"})
    EXPECT_EQ(json::to_text(*json::from_text<RuleRef>(in)), R"({"scope":{"type":"everywhere"}})");
  RuleRef r{PermissionScope::project("p"), "r1"};
  EXPECT_EQ(json::to_text(r), R"({"scope":{"type":"project","projectId":"p"},"ruleId":"r1"})");
  EXPECT_EQ(*json::from_text<RuleRef>(json::to_text(r)), r);
  EXPECT_EQ(json::from_text<RuleRef>(R"({"ruleId":"x"})").error(), "missing field `scope`");
  EXPECT_EQ(json::from_text<PermissionKind>("\"Command\"").error(),
            "unknown variant `Command`, expected one of `edit`, `command`, `folder`, `web`, `mcp`, `screen`");
}

}  // namespace
}  // namespace quorbelin::permissions::types
