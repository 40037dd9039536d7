#include "base/unicode.h"

#include "base/case.h"

#include <gtest/gtest.h>

namespace quorbelin::unicode {
namespace {

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::string_view text, trimmed, start_trimmed;
  } cases[] = {
      {"  a b \t\n", "a b", "a b \t\n"},
      {"\xC2\xA0name\xE3\x80\x80", "name", "name\xE3\x80\x80"},  // no-break space, ideographic space
      {"\xE2\x80\xA8\xE2\x80\xA9x", "x", "x"},                    // line and paragraph separators
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // a zero-width space is not white space
      {"\xFF x \xC3", "\xFF x \xC3", "\xFF x \xC3"},              // invalid bytes are kept, and stop trimming
      {" \xC2\x85 ", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_start(c.text), c.start_trimmed) << c.text;
  }
}

TEST(Unicode, DecodeGivesOneInvalidCharacterPerBadByte) {
  struct Case {
    std::string_view text;
    char32_t code;
    size_t length;
  } cases[] = {
      {"a", U'a', 1},          {"\xC3\xA9", U'\u00E9', 2},   {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xC3", kInvalid, 1},   {"\xC0\xAF", kInvalid, 1},    {"\xED\xA0\x80", kInvalid, 1},  // overlong, surrogate
      {"\x80", kInvalid, 1},
  };
  for (const Case& c : cases) {
    size_t n = 0;
    EXPECT_EQ(decode(c.text, 0, n), c.code) << c.text;
    EXPECT_EQ(n, c.length) << c.text;
  }
  EXPECT_EQ(decode_before("x\xC3\xA9", 3), U'\u00E9');
  EXPECT_EQ(decode_before("x\xA9", 2), kInvalid);
}

TEST(Unicode, LowerCasingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(lower_ascii("PNG.Jpeg-\xC3\x89\x5A"), "png.jpeg-\xC3\x89z");
  EXPECT_TRUE(equals_lower_ascii("BeArEr", "bearer"));
  EXPECT_FALSE(equals_lower_ascii("bearer", "BEARER")) << "the second text is taken as lower case";
  EXPECT_FALSE(equals_lower_ascii("bear", "bearer"));
}

}  // namespace
}  // namespace quorbelin::unicode

namespace quorbelin::unicode {
namespace {

TEST(Unicode, FullCaseMappingsMayChangeTheLength) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper_first;
  } cases[] = {
      {"my-tools", "my-tools", "My-tools"},
      {"ÉCOLE", "école", "ÉCOLE"},
      {"ßtraße", "ßtraße", "SStraße"},        // the sharp s upper-cases to two letters
      {"ŉ", "ŉ", "ʼN"},
      {"İstanbul", "i̇stanbul", "İstanbul"},   // the dotted capital I lower-cases to two characters
      {"ΟΔΟΣ ΣΑ", "οδος σα", "ΟΔΟΣ ΣΑ"},      // sigma at a word's end takes its final form
      {"ǆemal", "ǆemal", "Ǆemal"},
      {"", "", ""},
      {"\xff" "A", "\xff" "a", "\xff" "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.text), c.lower) << c.text;
    EXPECT_EQ(upper_first(c.text), c.upper_first) << c.text;
  }
}

}  // namespace
}  // namespace quorbelin::unicode
