/*
 * Pins the exact lines that rendering produces, from a table of records and their expected text,
 * and then checks the length limit, the order of redacting and cutting, and local time on their
 * own. Records come from one helper with a fixed time, and the fixture fixes the time zone, so the
 * expected lines can be compared as constants on every machine.
 */
#include "logging/render.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quorbelin::logging::render {
namespace {

// The time zone is process-wide state. Setting it before each test also undoes the change that
// LocalTime makes, whatever order the tests run in.
class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library takes up a changed TZ when tzset runs, so this has to follow setenv.
    tzset();
  }
};

Record record(LogLevel level, Body::Kind kind, std::string text, std::string target = "out") {
  Record r;
  r.body = Body{kind, std::move(text)};
  r.target = std::move(target);
  r.time = 1'717'000'000'123;  // 2024-05-29 16:26:40.123 UTC
  r.level = level;
  return r;
}

// The time set by record() as shown in UTC; the two must be changed together.
constexpr std::string_view kTime = "2024-05-29 16:26:40.123";

TEST_F(Render, GoldenLines) {
  struct Case {
    Record record;
    // nullopt expects that the record is not written at all.
    std::optional<std::string> line;
  };
  Record full_origin = record(LogLevel::Debug, Body::Kind::Brief, "hello");
  full_origin.pid = 4242;
  // 36 characters long, of which the line shows the first 8, "0f9d3c4e"; the message id "m1" is
  // shorter and appears whole.
  full_origin.thread = "0f9d3c4e-1b2a-4c5d-8e7f-001122334455";
  full_origin.message = "m1";
  // The newline must come out as a backslash and an n, while the carriage return and the quotes
  // stay as they are.
  Record text_lines = record(LogLevel::Info, Body::Kind::Text, "renamed\nto \"x\"\r!", "chat");
  text_lines.thread = "abc";

  const std::vector<Case> cases = {
      {full_origin,
       fmt::format("{} [debug] [pid 4242] [thread 0f9d3c4e] [message m1] out: <5 chars>", kTime)},
      {text_lines, fmt::format("{} [info] [thread abc] chat: renamed\\nto \"x\"\r!", kTime)},
      // Error-reporting JSON is written whole, labelled error, whatever the record's level.
      {record(LogLevel::Error, Body::Kind::Brief, R"({"type":"result","is_error":true})"),
       fmt::format(R"({} [error] out: {{"type":"result","is_error":true}})", kTime)},
      {record(LogLevel::Debug, Body::Kind::Brief, R"( {"type":"result","subtype":"error_max_turns"} )"),
       fmt::format(R"({} [error] out: {{"type":"result","subtype":"error_max_turns"}})", kTime)},
      // At error level nothing else is written.
      {record(LogLevel::Error, Body::Kind::Brief, R"({"type":"result","is_error":false})"), std::nullopt},
      {record(LogLevel::Error, Body::Kind::Brief, "plain failure text"), std::nullopt},
      {record(LogLevel::Debug, Body::Kind::Brief, R"({"type":"tool_result","content":"failed"})"),
       fmt::format(R"({} [debug] out: {{"type":"tool_result","content":"<6 chars>"}})", kTime)},
      // The outline keeps identifying values and replaces free text by its length in characters.
      {record(
           LogLevel::Debug, Body::Kind::Brief,
           R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"héllo"}],"usage":{"input_tokens":12}}})"),
       fmt::format(
           R"({} [debug] out: {{"type":"assistant","message":{{"id":"m1","content":[{{"type":"text","text":"<5 chars>"}}],"usage":{{"input_tokens":12}}}}}})",
           kTime)},
      // Trace writes JSON whole but scrubbed; a JSON string is text, quotes and all.
      {record(LogLevel::Trace, Body::Kind::Full, R"({"apiKey":"abc","text":"token=abcdefgh"})"),
       fmt::format(R"({} [trace] out: {{"apiKey":"[REDACTED]","text":"token=[REDACTED]"}})", kTime)},
      {record(LogLevel::Trace, Body::Kind::Full, R"("abc")"), fmt::format(R"({} [trace] out: "abc")", kTime)},
      {record(LogLevel::Info, Body::Kind::Text, "plain", ""), fmt::format("{} [info] plain", kTime)},
      {record(LogLevel::Warning, Body::Kind::Text, "", "stderr"), fmt::format("{} [warning] stderr", kTime)},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.record), c.line) << c.record.body.text;
}

TEST_F(Render, PlainTextIsCutAtFourThousandCharacters) {
  // 4005 characters are 5 over the limit of 4000, which the suffix has to report.
  auto line = render(record(LogLevel::Info, Body::Kind::Text, std::string(4005, 'x'), ""));
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with(fmt::format("{}…(+5 chars)", std::string(10, 'x')))) << *line;
}

TEST_F(Render, SecretsAreRedactedBeforeTheCut) {
  // A token that straddles the 4,000th character would leave its first half behind once cut.
  std::string text = std::string(3980, 'x') + " ghp_" + std::string(30, 'A');
  // The token starts after 3981 characters and ends at 4015, across the limit. Redacted first, the
  // text is 3981 + 10 = 3991 characters long, so nothing is cut and the line ends with the marker.
  auto line = render(record(LogLevel::Info, Body::Kind::Text, text, ""));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find("ghp_"), std::string::npos) << *line;
  EXPECT_TRUE(line->ends_with(std::string(3980, 'x') + " [REDACTED]")) << *line;
}

TEST_F(Render, LocalTime) {
  EXPECT_EQ(local_time(0), "1970-01-01 00:00:00.000");
  EXPECT_EQ(local_time(1'717'000'000'123), kTime);
  // In a POSIX zone the sign is reversed: CET-1 is one hour ahead of UTC. Late May falls in summer
  // time, so 16:26 becomes 18:26.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // summer time: two hours ahead
  tzset();
  EXPECT_EQ(local_time(1'717'000'000'123), "2024-05-29 18:26:40.123");
  // Beyond the dates a line can show: the current time instead.
  std::string far = local_time(UINT64_MAX);
  // Only the year is compared, because the clock moves on between the two calls.
  EXPECT_EQ(far.substr(0, 4), now_text().substr(0, 4)) << far;
}

}  // namespace
}  // namespace quorbelin::logging::render
