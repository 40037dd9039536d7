/*
 * The tests read JSON text with json::from_text, then compare the parsed value, the text
 * json::to_text writes back, or the exact error. Because whole strings are compared, key order,
 * left-out keys and error wording are all fixed here. They cover scopes, rule references and the
 * settings section, and end with the diagnostic form, which is not JSON. No state passes between
 * tests.
 */
#include "permissions/types.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace quorbelin::permissions::types {
namespace {

TEST(PermissionScope, ReadsAndWritesTheThreeScopes) {
  // `out` decides how a row is judged: with a text, the input must parse and write back as exactly
  // that; with nullptr, the error must match in full. The written text can differ from the input:
  // a null `projectId` on `chats` is accepted but dropped.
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
  // An explicit null and a missing key both read as no rule id, and neither is written back.
  for (const char* in : {R"({"scope":{"type":"everywhere"},"ruleId":null})", R"({"scope":{"type":"everywhere"}})"})
    EXPECT_EQ(json::to_text(*json::from_text<RuleRef>(in)), R"({"scope":{"type":"everywhere"}})");
  RuleRef r{PermissionScope::project("p"), "r1"};
  EXPECT_EQ(json::to_text(r), R"({"scope":{"type":"project","projectId":"p"},"ruleId":"r1"})");
  EXPECT_EQ(*json::from_text<RuleRef>(json::to_text(r)), r);
  EXPECT_EQ(json::from_text<RuleRef>(R"({"ruleId":"x"})").error(), "missing field `scope`");
  EXPECT_EQ(json::from_text<PermissionKind>("\"Command\"").error(),
            "unknown variant `Command`, expected one of `edit`, `command`, `folder`, `web`, `mcp`, `screen`");
}

TEST(PermissionSettings, ReadsAndWritesTheSection) {
  const char* example =
      R"({"everywhere":{"defaults":{"edit":"ask","web":"deny"},"rules":[{"id":"r1","kind":"command","pattern":"ls","effect":"allow"}]},)"
      R"("chats":{"defaults":{},"rules":[]},"projects":{"p1":{"defaults":{},"rules":[]}},"seeded":true})";
  auto s = json::from_text<PermissionSettings>(example);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(json::to_text(*s), example);  // a project scope is kept whether or not the project exists

  // Every key of the section may be missing, yet the writer puts all four back with their empty or
  // false values.
  auto empty = json::from_text<PermissionSettings>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PermissionSettings{});
  EXPECT_EQ(json::to_text(*empty), R"({"everywhere":{"defaults":{},"rules":[]},"chats":{"defaults":{},"rules":[]},"projects":{},"seeded":false})");
}

TEST(PermissionSettings, ScopeDefaultsAreWrittenInKindOrderAndLaterKeysWin) {
  auto scope = json::from_text<ScopeRules>(R"({"defaults":{"web":"deny","edit":"ask"}})");
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(json::to_text(*scope), R"({"defaults":{"edit":"ask","web":"deny"},"rules":[]})");
  // A repeated kind is no error here, unlike a repeated field of a rule: `ask` is read first, then
  // `allow` replaces it.
  EXPECT_EQ(json::from_text<ScopeRules>(R"({"defaults":{"edit":"ask","edit":"allow"}})")->defaults.at(PermissionKind::Edit),
            Effect::Allow);
  EXPECT_TRUE(json::from_text<ScopeRules>(R"({"rules":[]})")->defaults.empty());
  auto projects = json::from_text<PermissionSettings>(R"({"projects":{"p":{"rules":[]},"p":{"defaults":{"mcp":"deny"}}}})");
  ASSERT_TRUE(projects) << projects.error();
  EXPECT_EQ(projects->projects.at("p").defaults.at(PermissionKind::Mcp), Effect::Deny);
}

TEST(PermissionSettings, OneBadRuleRejectsTheWholeSection) {
  struct Case {
    const char* rule;
    const char* error;
  } cases[] = {
      {R"({"id":"r","kind":"command","effect":"allow"})", "missing field `pattern`"},
      {R"({"id":"r","kind":"Command","pattern":"ls","effect":"allow"})",
       "unknown variant `Command`, expected one of `edit`, `command`, `folder`, `web`, `mcp`, `screen`"},
      {R"({"id":"r","kind":"command","pattern":"ls","effect":"never"})",
       "unknown variant `never`, expected one of `allow`, `ask`, `deny`"},
      {R"({"id":"r","id":"s","kind":"command","pattern":"ls","effect":"allow"})", "duplicate field `id`"},
      {R"({"id":"r","kind":1,"pattern":"ls","effect":"allow"})", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : cases) {
    // Doubled braces are fmt's escape for single ones, so only the inner {} takes the rule.
    // Everything around it is valid, which leaves the rule as the sole cause of failure.
    std::string text = fmt::format(R"({{"chats":{{"rules":[{}]}},"seeded":true}})", c.rule);
    auto s = json::from_text<PermissionSettings>(text);
    ASSERT_FALSE(s) << c.rule;
    EXPECT_EQ(s.error(), c.error) << c.rule;
  }
  // `defaults` is keyed by kind, so an unknown key there is an error, while an unknown key of a
  // rule is dropped.
  EXPECT_EQ(json::from_text<ScopeRules>(R"({"defaults":{"shell":"deny"}})").error(),
            "unknown variant `shell`, expected one of `edit`, `command`, `folder`, `web`, `mcp`, `screen`");
}

TEST(PermissionSettings, UnknownKeysAreReadAndDropped) {
  // `note` does not survive a read and write, and the fields, given here in reverse, come back in
  // the rule's own order.
  auto rule = json::from_text<PermissionRule>(R"({"note":"x","effect":"deny","pattern":"rm","kind":"command","id":"r"})");
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_EQ(json::to_text(*rule), R"({"id":"r","kind":"command","pattern":"rm","effect":"deny"})");
}

TEST(RuleRef, DiagnosticFormNamesTheRecordAndItsFields) {
  EXPECT_EQ(diagnostic({PermissionScope::everywhere(), std::nullopt}), "RuleRef { scope: Everywhere, rule_id: None }");
  // The expected raw string holds a literal backslash: the quote inside the project id is escaped
  // in this form.
  EXPECT_EQ(diagnostic({PermissionScope::project("p\"1"), "default:git push"}),
            R"(RuleRef { scope: Project("p\"1"), rule_id: Some("default:git push") })");
}

}  // namespace
}  // namespace quorbelin::permissions::types
