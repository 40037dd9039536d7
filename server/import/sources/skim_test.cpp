// A skim must agree with json::parse on every line: the same lines refused, and the kept members
// equal to those of the full value.
#include <gtest/gtest.h>

#include "import/sources/skim_check.h"

namespace quorbelin::import::skim {
namespace {

constexpr Member kBlockMembers[] = {{"type"}, {"text"}};
constexpr Shape kBlock{kBlockMembers};
constexpr Member kMessageMembers[] = {{"content", &kBlock}};
constexpr Shape kMessage{kMessageMembers};
constexpr Member kLineMembers[] = {{"type"}, {"sessionId"}, {"message", &kMessage}};
constexpr Shape kLine{kLineMembers};

// What the skim must give for a line: json::parse's verdict, and its value pruned.
void expect_agrees(std::string_view line) { EXPECT_EQ(check::actual(line, kLine), check::expected(line, kLine)) << line; }

TEST(Skim, AgreesWithTheFullReaderLineByLine) {
  const char* lines[] = {
      // kept and dropped members, at every level
      R"({"type":"user","sessionId":"s","cwd":"/x","message":{"role":"user","content":[{"type":"text","text":"hi","extra":[1,2]},{"type":"tool_result","content":"out"}]}})",
      R"({"message":{"content":"plain text"},"toolUseResult":{"stdout":"a\nb","stderr":""}})",
      R"({"message":"not an object","type":null})",
      R"({"message":{"content":{"type":"text","text":"an object"}}})",
      R"({"message":{"content":[["nested"],"loose",3,{"text":"t"}]}})",
      // a key inside a string, escaped quotes and backslashes
      R"({"x":"\"sessionId\":\"fake\"","sessionId":"real"})",
      R"({"message":{"content":[{"type":"tool_result","content":"{\"type\":\"text\",\"text\":\"inner\"}"}]}})",
      R"({"sessionId":"ends in a backslash \\","type":"\\\"q\\\""})",
      R"({"t\u0079pe":"escaped key","sessionI\u0064":"\u00e9\ud83d\ude00"})",
      // repeated keys stay, in order
      R"({"type":"first","type":"second","message":{"content":"a","content":"b"}})",
      // whitespace
      " \t{ \"type\" : \"user\" , \"message\" : { } } \r",
      "{}", "[]", "\"top\"", "5", "null",
      R"([{"type":"x","drop":1},[{"sessionId":"y"}]])",
      // numbers
      R"({"n":-0,"m":1.5e-3,"big":123456789012345678901234567890,"tiny":1e-400,"type":"n"})",
      R"({"n":1e400})", R"({"n":-1E+400})", R"({"n":01})", R"({"n":1.})", R"({"n":1e})", R"({"n":-})", R"({"n":.5})",
      R"({"n":99999999999999999999})", R"({"n":-9223372036854775809})",
      // refused lines
      "", "   ", "{", R"({"type":"user")", R"({"type":"user",})", R"({"a":[1,]})", R"({"a":1} x)", R"({"a" 1})",
      R"({a:1})", R"({"a":tru})", R"({"a":nul})", R"({"a":falsey})", R"({"a":"\x"})", R"({"a":"\u12G4"})",
      R"({"a":"\ud83d"})", R"({"a":"\ud83dx"})", R"({"a":"\ude00"})", R"({"a":"\ud83d\u0041"})", "{\"a\":\"tab\tinside\"}",
      R"({"a":"unterminated)", R"({"a":"\)", "{\"type\":\"user\"}\x01",
      // not UTF-8: inside a dropped string, inside a kept one, outside any string, after an error
      "{\"drop\":\"\xff\"}", "{\"type\":\"\xc0\xaf\"}", "{\"a\":1}\xe2\x82", "{\"a\":1,} \xed\xa0\x80", "\xf4\x90\x80\x80",
      "{\"type\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
  };
  for (const char* line : lines) expect_agrees(line);
}

TEST(Skim, KeepsTheNestingLimitOfTheFullReader) {
  for (int depth : {127, 128, 129}) {
    std::string nested = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    expect_agrees(nested);
    expect_agrees(R"({"drop":)" + std::string(static_cast<size_t>(depth - 1), '[') +
                  std::string(static_cast<size_t>(depth - 1), ']') + "}");
    expect_agrees(R"({"message":{"content":)" + nested.substr(2, nested.size() - 4) + "}}");
  }
}

// Long strings are looked at many bytes at a time: a special byte at any offset of a vector, and
// just before or after its end, is still seen.
TEST(Skim, SeesEverySpecialByteInLongStrings) {
  const std::string specials[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\xc3\xa9", "\xff", "\t", "\"", "\x7f"};
  for (const std::string& special : specials)
    for (size_t at = 0; at < 140; ++at) {
      std::string text(150, 'x');
      text.replace(at, 1, special);
      expect_agrees(R"({"drop":")" + text + R"(","type":")" + text + "\"}");
    }
}

}  // namespace
}  // namespace quorbelin::import::skim
