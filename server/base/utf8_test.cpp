#include "base/utf8.h"

#include <gtest/gtest.h>

namespace quorbelin::utf8 {
namespace {

TEST(Utf8, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                         // truncated 3-byte sequence: one mark
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF\x9F", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a byte that starts nothing takes no continuation along
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_valid(c.in), c.out);
    EXPECT_EQ(is_valid(c.in), c.in == c.out);
  }
}

// ASCII is skipped eight bytes at a time: a sequence is found wherever it stands in a long text.
TEST(Utf8, FindsASequenceAtAnyPlaceInALongText) {
  const std::string ascii(40, 'a');
  for (size_t at = 0; at <= ascii.size(); ++at) {
    std::string head = ascii.substr(0, at), tail = ascii.substr(at);
    EXPECT_EQ(make_valid(head + "\x80" + tail), head + "\xEF\xBF\xBD" + tail) << at;
    EXPECT_FALSE(is_valid(head + "\x80" + tail)) << at;
    EXPECT_TRUE(is_valid(head + "\xC3\xA9" + tail)) << at;
    EXPECT_EQ(make_valid(head + "\xC3\xA9" + tail), head + "\xC3\xA9" + tail) << at;
  }
}

TEST(Utf8, CutsAtCharacterBoundary) {
  std::string s = "ab\xC3\xA9" "c";
  EXPECT_EQ(cut(s, 3), "ab");
  EXPECT_EQ(cut(s, 4), "ab\xC3\xA9");
  EXPECT_EQ(cut(s, 10), s);
  EXPECT_EQ(count_chars(s), 4u);
}

TEST(Utf8, IncompleteTailIsTheUnfinishedLastCharacter) {
  struct Case {
    std::string_view text;
    size_t tail;
  } cases[] = {
      {"", 0}, {"abc", 0}, {"a\xE2\x82\xAC", 0}, {"a\xE2", 1}, {"a\xE2\x82", 2}, {"\xF0\x9F\x98", 3},
      {"\xF0\x9F\x98\x80", 0}, {"a\xC3", 1},
      {"a\x82", 0},  // a stray continuation byte finishes nothing: it is invalid, not pending
      {"a\xFF", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(incomplete_tail(c.text), c.tail) << c.text.size();
}

}  // namespace
}  // namespace quorbelin::utf8
