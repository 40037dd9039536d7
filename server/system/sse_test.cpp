/*
 * Checks the line splitter and the payload reader, mostly through tables. Each splitter row is fed
 * piece by piece and then finished, because where the stream is cut must not change the lines that
 * come out. Separate tests cover a callback that stops the stream and the count of held bytes.
 */
#include "system/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorbelin::system::sse {
namespace {

struct LinesCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;  // what the pieces and then finish hand over
};

// Only the one carriage return next to the line feed goes: "\r\r\n" still gives "\r". The rule
// also holds when "\r" and "\n" arrive in different pieces.
const LinesCase kLinesCases[] = {
    {"line feeds end lines", {"a\nb\n"}, {"a", "b"}},
    {"a carriage return before the line feed is dropped", {"a\r\nb\r\n"}, {"a", "b"}},
    {"a carriage return elsewhere stays", {"a\rb\n\r\r\n"}, {"a\rb", "\r"}},
    {"blank lines are lines", {"\n\r\n\n"}, {"", "", ""}},
    {"a last line without its line feed counts", {"a\nlast"}, {"a", "last"}},
    {"a last line ending in a carriage return loses it", {"last\r"}, {"last"}},
    {"nothing after the last line feed adds nothing", {"a\n"}, {"a"}},
    {"no bytes, no lines", {}, {}},
    {"a line split across pieces", {"da", "ta: x", "y\n"}, {"data: xy"}},
    {"a line end split from its carriage return", {"a\r", "\nb"}, {"a", "b"}},
    {"empty pieces change nothing", {"", "a", "", "\n", ""}, {"a"}},
    {"several lines in one piece after a held part", {"x", "1\ny\nz"}, {"x1", "y", "z"}},
};

TEST(SseLines, SplitsLikeAStreamReaderTable) {
  for (const auto& c : kLinesCases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    std::vector<std::string> got;
    auto keep = [&](std::string_view line) {
      // The view is valid only during the call, so the line is copied.
      got.emplace_back(line);
      return true;
    };
    for (const auto& piece : c.pieces) EXPECT_TRUE(lines.feed(piece, keep));
    EXPECT_TRUE(lines.finish(keep));
    EXPECT_EQ(got, c.lines);
    // The first finish emptied the held bytes, so a second one succeeds without calling back.
    EXPECT_TRUE(lines.finish(keep));
    EXPECT_EQ(got.size(), c.lines.size()) << "a second finish handed over more";
  }
}

TEST(SseLines, FalseFromTheCallerStopsEverything) {
  Lines lines;
  std::vector<std::string> got;
  auto until_stop = [&](std::string_view line) {
    got.emplace_back(line);
    return line != "stop";
  };
  // The line that stops the stream is still delivered, but "b" after it is not, and "part" is not
  // kept to be joined with "ial" in the next feed.
  EXPECT_FALSE(lines.feed("a\nstop\nb\npart", until_stop));
  EXPECT_FALSE(lines.feed("ial\nc\n", until_stop));
  EXPECT_FALSE(lines.finish(until_stop));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "stop"}));
}

TEST(SseLines, HeldBytesAreTheUnfinishedLine) {
  Lines lines;
  auto ignore = [](std::string_view) { return true; };
  lines.feed("done\nhalf", ignore);
  // "done" was handed over, which leaves the four bytes of "half".
  EXPECT_EQ(lines.held(), 4u);
  lines.feed(" more\n", ignore);
  EXPECT_EQ(lines.held(), 0u);
}

TEST(SseData, PayloadOfDataLinesTable) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"data: {\"a\":1}", "{\"a\":1}"},
      {"data:{\"a\":1}", "{\"a\":1}"},
      {"data: [DONE]", "[DONE]"},
      {"data:[DONE]  \t", "[DONE]"},
      {"data: [DONE]\r", "[DONE]"},
      {"data:", ""},
      {"data:   ", ""},
      {"data", std::nullopt},
      {"dat", std::nullopt},
      {"", std::nullopt},
      {": keep-alive", std::nullopt},
      {"event: message", std::nullopt},
      {"id: 7", std::nullopt},
      {" data: x", std::nullopt},
      {"Data: x", std::nullopt},
  };
  // The prefix must match exactly, from the first column and in lower case. An empty payload is a
  // value and differs from nullopt, which marks a line of another kind.
  for (const auto& [line, payload] : cases) EXPECT_EQ(data(line), payload) << '"' << line << '"';
}

}  // namespace
}  // namespace quorbelin::system::sse
