/*
 * Pins down what parse and write do to the byte: error wording with its position, number kinds,
 * repeated keys, UTF-8 repair, nesting depth and float spelling. Cases feed literal text to parse,
 * then inspect the Json or hand it to write and compare the output. A failed round trip may
 * therefore come from either side.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorbelin::json {
namespace {

TEST(JsonParse, RefusesMalformedTextWithPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\n\n  tru", "EOF while parsing a value at line 3 column 5"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // Ends the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// 18446744073709551615 is the largest u64; one more falls back to a float instead of failing. `-0`
// is a float because an integer would lose the sign.
TEST(JsonParse, NumbersKeepTheirKind) {
  EXPECT_TRUE(parse("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse("-9223372036854775808")->is_number_integer());
  EXPECT_TRUE(parse("18446744073709551616")->is_number_float());  // beyond u64
  EXPECT_TRUE(parse("-0")->is_number_float());
  EXPECT_TRUE(parse("1e3")->is_number_float());
  EXPECT_TRUE(parse("1.0")->is_number_float());
  // Too small a number becomes zero, whereas one too large, such as 1e999, is an error.
  EXPECT_EQ(parse("1e-400")->get<double>(), 0.0);
}

TEST(JsonParse, KeepsRepeatedKeysInOrder) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  // Walks the entries themselves; a lookup by key would yield just one of the two `a` members.
  for (auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(JsonParse, ReplacesInvalidUtf8AndDecodesEscapes) {
  // Each of the two bad bytes gets its own U+FFFD. The literal is split after \xfe because `b`
  // would otherwise be read as another hex digit.
  auto v = parse("\"a\xff\xfe" "b\\u00e9\\ud83d\\ude00\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<std::string>(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xC3\xA9\xF0\x9F\x98\x80");
}

// Members and items of open containers wait on the thread between parses: a document that
// fails halfway must leave none behind for the next one, nor may a huge one.
TEST(JsonParse, AFailedOrHugeDocumentLeavesTheNextParseWhole) {
  const char* text = R"({"a":[1,{"b":[true,"x"],"b":2}],"c":{"d":[[],{}]}})";
  std::string huge = "[";
  for (int i = 0; i < 10000; ++i) huge += R"({"k":[1,2],"v":"text"},)";
  // The closing 0 follows the last comma and makes the item count 10001, with the last object at
  // index 9999.
  huge += "0]";
  for (const char* broken : {R"({"a":[1,{"b":[true,"x" "b":2}]})", R"([{"a":1},{"b":[2,3)", R"({"a":{"b":{"c":[1,2,)"}) {
    EXPECT_FALSE(parse(broken)) << broken;
    EXPECT_EQ(write(*parse(text)), text) << "after " << broken;
  }
  auto big = parse(huge);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 10001u);
  EXPECT_EQ(write((*big)[9999]), R"({"k":[1,2],"v":"text"})");
  EXPECT_EQ(write(*parse(text)), text);
}

// Plain text is scanned eight bytes at a time: whatever ends the run is seen at any place.
TEST(JsonParse, StringsEndAndEscapeAtAnyPlace) {
  // Forty bytes span five steps of eight, so the loop puts the ending at every offset within a
  // step, and also after the last byte.
  const std::string plain(40, 'a');
  for (size_t at = 0; at <= plain.size(); ++at) {
    std::string head = plain.substr(0, at), tail = plain.substr(at);
    EXPECT_EQ(parse("\"" + head + "\"")->get<std::string>(), head) << at;
    EXPECT_EQ(parse("\"" + head + "\\n" + tail + "\"")->get<std::string>(), head + "\n" + tail) << at;
    EXPECT_EQ(parse("\"" + head + "\xC3\xA9\xFF" + tail + "\"")->get<std::string>(), head + "\xC3\xA9\xEF\xBF\xBD" + tail) << at;
    EXPECT_FALSE(parse("\"" + head + "\t" + tail + "\"")) << at;
    EXPECT_FALSE(parse("\"" + head)) << at;
  }
}

TEST(JsonParse, LimitsNesting) {
  // The 129th bracket is refused, so the missing closing brackets are never reached.
  std::string deep(200, '[');
  EXPECT_EQ(parse(deep).error(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonWrite, CompactWithRequiredEscapesOnly) {
  Json v = Json::object();
  v["s"] = std::string("q\"\\/\n\r\t\b\f\x01\x7f\xC3\xA9");
  v["n"] = nullptr;
  v["a"] = Json::array({true, false, -5, 7u});
  // Raw literals take no escapes, so the bytes \x7f\xC3\xA9, which write leaves as they are, stand
  // in an ordinary literal between two raw ones.
  EXPECT_EQ(write(v), R"({"s":"q\"\\/\n\r\t\b\f\u0001)" "\x7f\xC3\xA9" R"(","n":null,"a":[true,false,-5,7]})");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  // \xC3 opens a two-byte sequence that `(` cannot continue: only the first byte is replaced and
  // `(` survives.
  Json v = std::string("x\xC3(");
  EXPECT_EQ(write(v), "\"x\xEF\xBF\xBD(\"");
}

// Large values switch to an exponent between 1e15 and 1e16; among small ones 1.2345e-5 is still
// written out while 1.5e-7 is not.
TEST(JsonWrite, FloatsInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},       {-2.5, "-2.5"},           {1e21, "1e21"},
      {1.5e-7, "1.5e-7"}, {0.001, "0.001"},   {123456789.0, "123456789.0"}, {1e16, "1e16"},
      {1e15, "1000000000000000.0"}, {0.0, "0.0"}, {1.2345e-5, "0.000012345"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(Json(c.value)), c.text) << c.value;
  for (const auto& c : cases) EXPECT_EQ(parse(c.text)->get<double>(), c.value);
}

TEST(JsonWrite, RoundTripsParsedText) {
  const char* text = R"({"z":[1,-2,3.5,"x",{"y":null}],"a":{},"b":[]})";
  EXPECT_EQ(write(*parse(text)), text);
}

}  // namespace
}  // namespace quorbelin::json
