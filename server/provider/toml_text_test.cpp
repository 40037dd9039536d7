// The TOML basic strings written for Codex, read back by a TOML reader as the text they hold.
#include "provider/toml_text.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>

namespace quorbelin::provider::toml_text {
namespace {

using namespace std::string_literals;

TEST(TomlText, EveryTextReadsBackAsItself) {
  // The NUL case needs the s suffix: without it the std::string would end before the NUL.
  const std::string cases[] = {
      "",
      "plain words",
      "say \"hi\"",
      "back\\slash \\n not a newline",
      "line one\nline two\r\n\ttabbed",
      "a ] closes nothing [ and } neither {",
      "\"\"\" three quotes \"\"\"",
      "''' three apostrophes '''",
      "nul \0 inside"s,
      "del \x7f inside",
      "bell \a, escape \x1b, unit separator \x1f, backspace \b, form feed \f",
      "agents.x.description=\"evil\"\nsandbox_mode = \"danger-full-access\"",
      "ünïcödé ✓ 😀",
  };
  for (const std::string& text : cases) {
    std::string written = basic_string(text);
    for (char c : written.substr(1, written.size() - 2))
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "a raw control character in " << written;
    // The value is tried as a whole line and inside an inline table, where an unescaped quote
    // would let a "}" in the text close the table early.
    for (const std::string& document : {"key = " + written + "\n", "a.b={c=" + written + "}"}) {
      try {
        toml::table table = toml::parse(document);
        // Only one of the two paths exists in each document; the missing one gives a null node.
        const toml::node* value = table["key"].node() ? table["key"].node() : table["a"]["b"]["c"].node();
        ASSERT_TRUE(value && value->is_string()) << document;
        EXPECT_EQ(value->as_string()->get(), text) << document;
        // One top-level key, "key" or "a". The case that spells out sandbox_mode could add a
        // second if its quote and newline got through unescaped.
        EXPECT_EQ(table.size(), 1u) << "the text set no other key: " << document;
      } catch (const toml::parse_error& e) {
        ADD_FAILURE() << document << ": " << e.description();
      }
    }
  }
}

TEST(TomlText, InvalidUtf8BecomesTheReplacementCharacter) {
  // The literal is split because "\xffb" would read the b as a further hex digit.
  toml::table table = toml::parse("key = " + basic_string("a\xff" "b") + "\n");
  EXPECT_EQ(table["key"].value_or(std::string()), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace quorbelin::provider::toml_text
