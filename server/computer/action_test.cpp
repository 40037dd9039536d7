/*
 * Tests the side of actions that needs no X server: reading them from JSON, describing them,
 * matching modifier names, and the errors `perform` gives when no display can be opened. The first
 * test runs a table in which a row either reads and is compared with its description, or fails and
 * is compared with the exact error text.
 */
#include "computer/action.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorbelin::computer {
namespace {

// How an action reads from the interface's JSON, and how it is described.
TEST(Action, ReadsStrictlyAndDescribesEachKind) {
  // Exactly the length `describe` shows in full; the rows with one character more expect the
  // ellipsis.
  const std::string forty(40, 'x');
  struct Case {
    std::string json;
    // Holds the description when `reads` is true and the parser's error when it is false.
    std::string described_or_error;
    bool reads;
  };
  // The spaces in "  Right " survive into the description because names are folded only when an
  // action is carried out. The two large integers lie one step outside int32_t at either end, and
  // 1.5 is refused rather than rounded. The row of "é" shows that the cut counts characters, not
  // bytes.
  const Case cases[] = {
      {R"({"kind":"move","x":1,"y":-2})", "Move the pointer to 1, -2", true},
      {R"({"kind":"click","x":10,"y":20})", "Click left at 10, 20", true},
      {R"({"y":6,"double":true,"button":"right","x":5,"kind":"click"})", "Double-click right at 5, 6", true},
      {R"({"kind":"click","x":1,"y":2,"button":"  Right ","extra":true})", "Click   Right  at 1, 2", true},
      {R"({"kind":"type","text":"hello"})", R"(Type "hello")", true},
      {R"({"kind":"type","text":")" + forty + R"("})", "Type \"" + forty + "\"", true},
      {R"({"kind":"type","text":")" + forty + R"(y"})", "Type \"" + forty + "…\"", true},
      {R"({"kind":"type","text":"ééééééééééééééééééééééééééééééééééééééééé"})",
       "Type \"éééééééééééééééééééééééééééééééééééééééé…\"", true},
      {R"({"kind":"key","key":"t","modifiers":["Ctrl","Shift"]})", "Press Ctrl+Shift+t", true},
      {R"({"kind":"key","key":" PageDown "})", "Press  PageDown ", true},
      {R"({"kind":"scroll","amount":0})", "Scroll 0 down", true},
      {R"({"kind":"scroll","amount":-3,"horizontal":true})", "Scroll -3 across", true},
      {R"({"kind":"press"})", "unknown variant `press`, expected one of `move`, `click`, `type`, `key`, `scroll`", false},
      {R"({"x":1,"y":2})", "missing field `kind`", false},
      {R"({"kind":"move","x":1})", "missing field `y`", false},
      {R"({"kind":"move","x":2147483648,"y":0})", "invalid value: integer `2147483648`, expected i32", false},
      {R"({"kind":"move","x":-2147483649,"y":0})", "invalid value: integer `-2147483649`, expected i32", false},
      {R"({"kind":"move","x":1.5,"y":0})", "invalid type: floating point `1.5`, expected i32", false},
      {R"({"kind":"click","x":1,"y":2,"button":3})", "invalid type: integer `3`, expected a string", false},
      {R"({"kind":"key","key":"a","modifiers":"ctrl"})", "invalid type: string \"ctrl\", expected a sequence", false},
      {R"({"kind":"type"})", "missing field `text`", false},
      {R"([1,2])", "invalid type: sequence, expected internally tagged enum Action", false},
  };
  for (const Case& c : cases) {
    // Names the JSON of the row in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.json);
    auto action = json::from_text<Action>(c.json);
    if (c.reads) {
      // ASSERT ends the test here, because the next line dereferences the result.
      ASSERT_TRUE(action.has_value()) << action.error();
      EXPECT_EQ(describe(*action), c.described_or_error);
    } else {
      ASSERT_FALSE(action.has_value());
      EXPECT_EQ(action.error(), c.described_or_error);
    }
  }
}

TEST(Action, DefaultsAndModifierNames) {
  auto click = json::from_text<Action>(R"({"kind":"click","x":1,"y":2})");
  ASSERT_TRUE(click);
  // Compares the whole struct, so the button and `double_click` are both checked as left at their
  // defaults.
  EXPECT_EQ(std::get<Click>(*click), (Click{1, 2, "left", false}));
  EXPECT_EQ(left(), "left");

  // Padding and capitals are mixed in to exercise the folding as well as the aliases.
  const std::pair<std::string, Modifier> known[] = {
      {"ctrl", Modifier::Control}, {" Control ", Modifier::Control}, {"ALT", Modifier::Alt},
      {"option", Modifier::Alt},   {"Shift", Modifier::Shift},       {"meta", Modifier::Meta},
      {"super", Modifier::Meta},   {"Cmd", Modifier::Meta},          {"command", Modifier::Meta},
      {"win", Modifier::Meta}};
  for (const auto& [name, expected] : known) EXPECT_EQ(modifier(name), expected) << name;
  // The error quotes the name unfolded, with its capital and both spaces.
  EXPECT_EQ(modifier(" Hyper ").error(), "Unknown modifier:  Hyper ");
}

// Without a display nothing can be done, and the reason reaches the person.
TEST(Action, WithoutADisplayNothingIsTaken) {
  // Two separate failures are told apart: first the variable is missing, then it names a display
  // where no server is expected to listen.
  unsetenv("DISPLAY");
  EXPECT_EQ(perform(Move{1, 2}).error(), "Could not take control of the pointer: DISPLAY is not set");
  setenv("DISPLAY", ":9876", 1);
  EXPECT_EQ(perform(Move{1, 2}).error(), "Could not take control of the pointer: no X server answers at \":9876\"");
}

}  // namespace
}  // namespace quorbelin::computer
