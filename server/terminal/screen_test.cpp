#include "terminal/screen.h"

#include <gtest/gtest.h>

#include "terminal/pty.h"

namespace quorbelin::terminal {
namespace {

// What a page that attaches late writes into its fresh view: the alternate screen's switch, then
// the formatted state.
std::string redraw(const Screen& screen) {
  return (screen.alternate() ? "\x1b[?1049h" : "\x1b[?1049l") + screen.formatted();
}

TEST(Screen, TheFormattedStateRedrawsTheSameScreen) {
  struct Case {
    const char* name;
    std::string output;
  };
  const Case cases[] = {
      {"plain lines", "hello\r\nworld\r\n$ "},
      {"colours", "\x1b[31mred\x1b[0m \x1b[92mbright\x1b[0m \x1b[38;5;200mindexed\x1b[48;2;10;20;30m rgb \x1b[0m"},
      {"attributes", "\x1b[1mbold\x1b[0m \x1b[3;4mitalic under\x1b[0m \x1b[7;9mrev strike\x1b[0m \x1b[4:3mcurly"},
      {"the pen stays", "\x1b[1;33myellow and still bold"},
      {"wide characters", "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 e\xcc\x81"},
      {"erased with a colour", "ab\x1b[44m\x1b[K\r\n\x1b[0mnext"},
      {"a scroll region", "\x1b[2;5r\x1b[5;1Hone\r\ntwo\r\nthree\r\nfour\r\nfive"},
      {"the alternate screen", "main\x1b[?1049h\x1b[2;3Hfull screen\x1b[?25l"},
      {"modes", "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[5 q\x1b[?5h"},
      {"the last column", std::string(20, 'x') + "\r\n" + std::string(19, 'y')},
      {"a wide character's right half overwritten", "\xe4\xbd\xa0\xe5\xa5\xbd\x1b[1;2Hx\x1b[1;5H\x1b[X"},
      {"a wide character's left half overwritten", "\xe4\xbd\xa0\x1b[1;1H\x1b[41mx"},
      {"a wide character's left half deleted", "a\xe4\xbd\xa0" "b\x1b[1;2H\x1b[P"},
      {"a cursor restored that was never saved", "\x1b[5 q\x1b" "8x"},
      {"a combining mark at a line start", "abc\r\xcc\x81"},
      {"a C1 control with a mark", "a\xc2\x81\xcc\x81" "b"},
      {"a sequence the emulator decodes beyond Unicode", "\xf0\xf7\x9f\x98\x80x"},
      {"a wide character pushed to the last column", "\x1b[1;19H\xe4\xbd\xa0\x1b[1;1H\x1b[@"},
  };
  for (const auto& c : cases) {
    Screen original(6, 20);
    original.feed(c.output);
    Screen fresh(6, 20);
    fresh.feed(redraw(original));
    EXPECT_EQ(fresh.look(), original.look()) << c.name;
    // The modes the emulator keeps to itself come back too.
    EXPECT_EQ(fresh.formatted(), original.formatted()) << c.name;
  }
}

TEST(Screen, WhatIsLeftOfAWideCharacterReadsBlank) {
  auto seen = [](std::string_view output) {
    Screen screen(1, 6);
    screen.feed(output);
    std::vector<std::vector<uint32_t>> chars;
    for (const auto& cell : screen.look().cells) chars.push_back(cell.chars);
    return chars;
  };
  using V = std::vector<std::vector<uint32_t>>;
  constexpr uint32_t kTail = uint32_t(-1);
  EXPECT_EQ(seen("\xe4\xbd\xa0x"), (V{{0x4f60}, {kTail}, {'x'}, {}, {}, {}}));
  EXPECT_EQ(seen("\xe4\xbd\xa0\x1b[1;2Hx"), (V{{}, {'x'}, {}, {}, {}, {}}));
  EXPECT_EQ(seen("\xe4\xbd\xa0\x1b[1;1Hx"), (V{{'x'}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(seen("\xe4\xbd\xa0\x1b[1;1H\x1b[P"), (V{{}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(seen("\x1b[1;5H\xe4\xbd\xa0\x1b[1;1H\x1b[@"), (V{{}, {}, {}, {}, {}, {}}));
}

TEST(Screen, RepeatsTheLastCharacterAndNeverHangsOnARepeatOfNothing) {
  for (std::string_view output : {"\x1b[b", "\r\xcc\x81\x1b[5b", "\x1b [b", "\x1b\x9d[\x1f" "b", "\x1b[3"}) {
    Screen screen(2, 10);
    screen.feed(output);  // comes back
    screen.feed("b");
  }
  Screen screen(2, 10);
  screen.feed("-\x1b[3bx\x1b[");
  screen.feed("12b");  // split over two reads, wraps like printed characters
  std::u32string seen;
  for (const auto& cell : screen.look().cells) seen += cell.chars.empty() ? U' ' : char32_t(cell.chars[0]);
  EXPECT_EQ(seen, U"----xxxxxxxxxxxxx   ");
}

TEST(Screen, KeepsTheInputModesAPageNeeds) {
  Screen screen(4, 10);
  screen.feed("\x1b[?2004h\x1b[?1h\x1b[2;3r");
  std::string state = screen.formatted();
  EXPECT_NE(state.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(state.find("\x1b[?1h"), std::string::npos);
  EXPECT_NE(state.find("\x1b[2;3r"), std::string::npos);
  screen.feed("\x1b" "c");  // a full reset forgets them
  state = screen.formatted();
  EXPECT_NE(state.find("\x1b[?2004l"), std::string::npos);
  EXPECT_EQ(state.find("\x1b[2;3r"), std::string::npos);
}

TEST(Screen, SizesAreClampedLikeThePseudoTerminal) {
  EXPECT_EQ(Screen(0, 0).look().rows, 1);
  EXPECT_EQ(Screen(0, 0).look().cols, 2) << "room for one wide character";
  Screen narrow(3, 1);
  narrow.feed("\xe4\xbd\xa0\xe5\xa5\xbd");  // wide characters in a terminal one column wide
  Screen big(300, 1000);
  EXPECT_EQ(big.look().rows, 200);
  EXPECT_EQ(big.look().cols, 500);
  EXPECT_EQ(pty::clamp_rows(300), 200);
  EXPECT_EQ(pty::clamp_cols(1000), 500);
  big.resize(0, 0);
  EXPECT_EQ(big.look().rows * big.look().cols, 2);
}

TEST(Batch, TextComesWholeAndValid) {
  using pty::Batch;
  namespace m = pty::message;
  Batch batch;
  batch.take(m::Output{"a\xe2\x82"});  // "€" split over two reads
  EXPECT_EQ(batch.whole(), "a");
  batch.take(m::Output{"\xac" "b"});
  EXPECT_EQ(batch.whole(), "\xe2\x82\xac" "b");
  batch.take(m::Output{"x\xff" "y"});  // garbage is replaced at once
  EXPECT_EQ(batch.whole(), "x\xef\xbf\xbdy");
  batch.take(m::Output{"z\xf0\x9f"});
  EXPECT_EQ(batch.whole(), "z");
  batch.take(m::Ended{});  // nothing more comes: the unfinished character is replaced
  EXPECT_EQ(batch.whole(), "\xef\xbf\xbd");
  EXPECT_TRUE(batch.bytes.empty());
}

}  // namespace
}  // namespace quorbelin::terminal
