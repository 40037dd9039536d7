/*
 * Checks the terminal screen by feeding it byte strings and comparing what `look()` and
 * `formatted()` then report. Most tests hold one screen against a second that reached the same
 * state another way: by replaying the redraw text, or by taking the same bytes in smaller reads.
 * The others compare single cells, modes and sizes with values worked out by hand. The last test
 * leaves the screen for `pty::Batch`, which joins reads into valid UTF-8.
 */
#include "terminal/screen.h"

#include <gtest/gtest.h>

#include <random>

#include "terminal/pty.h"

namespace quorbelin::terminal {
namespace {

// What a page that attaches late writes into its fresh view: the alternate screen's switch, then
// the formatted state.
std::string redraw(const Screen& screen) {
  // The switch goes first so that the cells are drawn on the buffer the original shows;
  // `Look::alternate` is compared too, so a redraw on the wrong buffer fails even when the cells
  // agree.
  return (screen.alternate() ? "\x1b[?1049h" : "\x1b[?1049l") + screen.formatted();
}

// A round trip: the output goes to one screen, that screen's redraw goes to a fresh one of the
// same size, and both must look alike and produce the same redraw again.
TEST(Screen, TheFormattedStateRedrawsTheSameScreen) {
  struct Case {
    const char* name;
    std::string output;
  };
  // Several cases depend on the 6 by 20 size used below. Twenty x's fill a row exactly, and a wide
  // character at column 19 covers 19 and 20, so one blank inserted at column 1 leaves room for
  // only its left half.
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
      {"a C1 control at a line start in insert mode", "\x1b[4h\xc2\x85i"},
      // The emulator writes past its parameter table when given more than 16.
      {"more parameters than the emulator keeps", "\x1b[1" + std::string(40, ':') + ";5H\xe4\xbd\xa0\x1b[1;1H\x1b[@"},
      {"more modes than the emulator keeps", "\x1b[?" + std::string(20, ';') + "25l\x1b[?1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;2004h"},
  };
  for (const auto& c : cases) {
    Screen original(6, 20);
    original.feed(c.output);
    Screen fresh(6, 20);
    fresh.feed(redraw(original));
    // `look()` compares cells, pen colours on them and the cursor, but holds no field for modes
    // such as bracketed paste, which is why the second comparison is needed.
    EXPECT_EQ(fresh.look(), original.look()) << c.name;
    // The modes the emulator keeps to itself come back too.
    EXPECT_EQ(fresh.formatted(), original.formatted()) << c.name;
  }
}

// A colour change with too many parameters in the middle of a flood, and one split between two
// reads: what the emulator keeps of each still colours the text, and nothing past its table is
// written.
TEST(Screen, ParametersPastTheSixteenthAreLeftOut) {
  // Thirty times "1;" and then 31 make 31 parameters. The colour is the last of them, far past the
  // sixteenth, so only the repeated 1 (bold) can be among those kept.
  std::string many = "\x1b[";
  for (int i = 0; i < 30; ++i) many += "1;";
  many += "31mred\x1b[0m\r\n";
  std::string flood;
  for (int i = 0; i < 50; ++i) flood += "line\r\n";
  // The first 14 bytes of the flood are two whole lines and "li", so the second long sequence
  // starts in the middle of a line.
  std::string all = flood + many + flood.substr(0, 14) + many;
  Screen screen(4, 20);
  // `many` is 74 bytes long, and the first read ends 25 bytes into its second copy: two for the
  // escape and bracket, 22 for eleven "1;" and one for the twelfth "1". The sequence is thus cut
  // inside its parameter list.
  screen.feed(all.substr(0, all.size() - many.size() + 25));
  screen.feed(all.substr(all.size() - many.size() + 25));
  Screen by_line(4, 20);
  for (size_t at = 0, next; at < all.size(); at = next) {
    // Relies on `all` ending in a line feed. Without one, `npos + 1` would wrap to 0 and the loop
    // would start over.
    next = all.find('\n', at) + 1;
    by_line.feed(all.substr(at, next - at));
  }
  EXPECT_EQ(screen.look(), by_line.look());
  std::string shown = screen.formatted();
  EXPECT_NE(shown.find("red"), std::string::npos) << shown;
}

// When one half of a wide character is overwritten, deleted or pushed off the row, the half that
// stays must read as an empty cell, neither as the character nor as a stray right half.
TEST(Screen, WhatIsLeftOfAWideCharacterReadsBlank) {
  auto seen = [](std::string_view output) {
    Screen screen(1, 6);
    screen.feed(output);
    std::vector<std::vector<uint32_t>> chars;
    // The loop binds to a member of the temporary `Look`, which keeps the whole `Look` alive until
    // the loop ends.
    for (const auto& cell : screen.look().cells) chars.push_back(cell.chars);
    return chars;
  };
  using V = std::vector<std::vector<uint32_t>>;
  // The value found in the cell to the right of an intact wide character. It is 0xffffffff, beyond
  // Unicode, so it cannot be mistaken for text.
  constexpr uint32_t kTail = uint32_t(-1);
  EXPECT_EQ(seen("\xe4\xbd\xa0x"), (V{{0x4f60}, {kTail}, {'x'}, {}, {}, {}}));
  // The character covers columns 1 and 2. An x written on column 2 blanks column 1, and in the
  // next check an x on column 1 blanks column 2.
  EXPECT_EQ(seen("\xe4\xbd\xa0\x1b[1;2Hx"), (V{{}, {'x'}, {}, {}, {}, {}}));
  EXPECT_EQ(seen("\xe4\xbd\xa0\x1b[1;1Hx"), (V{{'x'}, {}, {}, {}, {}, {}}));
  // Deleting column 1 moves the right half into it, where it has no left half any more and reads
  // blank.
  EXPECT_EQ(seen("\xe4\xbd\xa0\x1b[1;1H\x1b[P"), (V{{}, {}, {}, {}, {}, {}}));
  // The character sits in columns 5 and 6. The inserted blank moves its left half to 6 and its
  // right half off the six-column row.
  EXPECT_EQ(seen("\x1b[1;5H\xe4\xbd\xa0\x1b[1;1H\x1b[@"), (V{{}, {}, {}, {}, {}, {}}));
}

TEST(Screen, RepeatsTheLastCharacterAndNeverHangsOnARepeatOfNothing) {
  // None of these outputs prints an ordinary character before the repeat. There is no expectation
  // in the loop: the check is that `feed` returns.
  for (std::string_view output : {"\x1b[b", "\r\xcc\x81\x1b[5b", "\x1b [b", "\x1b\x9d[\x1f" "b", "\x1b[3", "\x1b\x7f[b",
                                     "\x1b\x7f\xff [b"}) {
    Screen screen(2, 10);
    screen.feed(output);  // comes back
    // Completes a sequence left open by the output: "\x1b[3" becomes a request for three repeats
    // while there is still nothing to repeat.
    screen.feed("b");
  }
  Screen screen(2, 10);
  // One dash and three repeats give 4 dashes, one x and twelve repeats give 13. These 17
  // characters fill the first row of ten and seven cells of the second, leaving three blanks.
  screen.feed("-\x1b[3bx\x1b[");
  screen.feed("12b");  // split over two reads, wraps like printed characters
  std::u32string seen;
  for (const auto& cell : screen.look().cells) seen += cell.chars.empty() ? U' ' : char32_t(cell.chars[0]);
  EXPECT_EQ(seen, U"----xxxxxxxxxxxxx   ");
}

// Looks for the sequences themselves in the redraw, since `Look` has no field for bracketed paste,
// cursor keys or the scroll region.
TEST(Screen, KeepsTheInputModesAPageNeeds) {
  Screen screen(4, 10);
  screen.feed("\x1b[?2004h\x1b[?1h\x1b[2;3r");
  std::string state = screen.formatted();
  EXPECT_NE(state.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(state.find("\x1b[?1h"), std::string::npos);
  EXPECT_NE(state.find("\x1b[2;3r"), std::string::npos);
  screen.feed("\x1b" "c");  // a full reset forgets them
  state = screen.formatted();
  // A mode that is off is written out as off, not left out, whereas a scroll region that is no
  // longer set does not appear at all.
  EXPECT_NE(state.find("\x1b[?2004l"), std::string::npos);
  EXPECT_EQ(state.find("\x1b[2;3r"), std::string::npos);
}

// Rows stay within 1 to 200 and columns within 2 to 500, both in the constructor and in `resize`.
// The column minimum is the screen's own, as a wide character needs two cells.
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

// The screen after a long output fed at once (as a flood's batches come) is the screen after the same
// output fed a line at a time, however the lines are decorated and whatever state came before them.
TEST(Screen, ALongFloodShowsWhatItsEveryByteWould) {
  auto repeat = [](int n, std::string_view each) {
    std::string out;
    for (int i = 0; i < n; ++i) out += each;
    return out;
  };
  // Numbers the lines, so that a line lost, doubled or out of place changes the screen instead of
  // passing for its neighbour.
  auto lines = [](int n, std::string_view each) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(each) + std::to_string(i) + "\r\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string output;
  };
  // Forty lines scroll both the 5-row and the 24-row screen. The text before the wide character is
  // 22 columns long, so it wraps at 20 columns but not at 80.
  const std::string flood = lines(40, "src/file.cpp:12: note \xe4\xbd\xa0 e\xcc\x81\t|");
  const Case cases[] = {
      {"plain lines", flood + "$ "},
      {"an unfinished character before", "\xe2\x82\x1b[1m" + flood + std::string(20, '\n') + "x"},
      {"an unfinished character, then wide ones", "\xe2\x1b" "5\n\nl\n\n\xe4\xbd\xa0\r\n\n\n\n\n\xe4\xbd\xa0\n"},
      {"a single shift before", "\x1b*0\x1bN" + lines(30, "abc") + repeat(60, "\r\n") + "q"},
      {"another character set", "\x1b(0" + flood + "q"},
      {"empty lines last", "\xe2\x82\a" + lines(30, "abc") + repeat(60, "\r\n") + "z"},
      {"pen changes throughout", lines(30, "\x1b[1;31mred\x1b[0m \x1b[4:3;38;5;200mcurly ") + "\x1b[44m" + flood + "\x1b[K"},
      {"a scroll region", "\x1b[2;4r\x1b[6;1H" + flood + "end"},
      {"side margins", "\x1b[?69h\x1b[2;5s" + flood + "end"},
      {"no wrap", "\x1b[?7l" + lines(30, std::string(50, 'w')) + flood},
      {"insert mode and new line mode", "\x1b[4h\x1b[20h" + lines(30, "ab\n") + flood},
      {"the alternate screen", "\x1b[?1049h\x1b[3;3H" + flood + "\x1b[?1049l"},
      {"wide characters at the edge", lines(30, "123456\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0") + flood},
      {"bare line feeds and backspaces", lines(30, "x\b\by\n") + flood},
      {"lines without returns", lines(30, "abc") + repeat(40, "ab\n") + "z"},
      {"inside a string", "\x1b]0;title" + flood + "\a" + flood},
      {"a repeat after", flood + "-\x1b[5b"},
      // The emulator decodes the character begun by "\xc2" otherwise when its write starts there.
      {"a C1 control's first byte, then controls", "<\xff" "a\xc2" + std::string(3, '\0') + "\x85" + std::string(1, '\0') + " \xcc\x81" "b"},
      {"a line end, then a C1 control's first byte last", "ab\ncd\n\xc2"},
      {"a C1 control's character around a line end in insert mode", "\x1b[4h\xc2\n\x81h\xc2\x1b[m\x85x"},
      {"a C1 control's first byte inside a sequence", "\xc2\x1b\xc2\x85i\x85"},
      {"a C1 control's first byte last inside a control sequence", "\x1b[\x85\xc2i"},
      {"a whole C1 control's character inside a control sequence", "\x1b[\xc2\x85"},
      {"a C1 byte ending a sequence's invalid bytes in insert mode", "\x1b[4h\xc2\x1b[\x81\x81x"},
  };
  // The fixed seed makes every run build the same mixes, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // And a mix of pieces of every kind, mostly lines.
  const std::string pieces[] = {"\r\n", "\r\n", "\r\n", "\r\n", "text ", "\xe4\xbd\xa0", "e\xcc\x81", "\t", "\b",
                                "\x1b[1m", "\x1b[0m", "\x1b[m", "\x1b[38;2;1;2;3m", "\x1b[7;49m", "\xc2\x85", "\xff",
                                "\xe2\x82", "\x1bN", "\x1b(0", "\x1b(B", "\x1b[H", "\x1b[3A", "\x1b[2;4r", "\x1b[r",
                                "\x1b[?1049h", "\x1b[?1049l", "\x1b[?69h\x1b[2;5s", "\x1b[?69l", "\x1b[20h",
                                "\x1b[20l", "\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l", "\x1b]0;t\a", "\x1b]0;",
                                "\n", "\x1b[3b", "\a", "\v", std::string(1, '\0'), "\x7f", std::string(70, 'L'),
                                "\x1b[!p", "\x1b[2r", "\x1b[1;3r", "\x1b" "5", "\x1b*0", "\x1b" "c", "\x0e"};
  for (int n = 0; n < 100; ++n) {
    std::string output;
    // About two draws in three add a plain line and the rest a random piece, so changes of state
    // land between long stretches of ordinary lines.
    while (output.size() < 6000)
      output += random() % 3 == 0 ? pieces[random() % std::size(pieces)] : std::string("line\r\n");
    all.push_back({"a mix", output});
  }
  for (const auto& c : all) {
    // The sizes are one where lines wrap, a usual one, and the smallest a `Screen` takes, where a
    // single wide character fills the whole screen.
    for (auto [rows, cols] : {std::pair<uint16_t, uint16_t>{5, 20}, {24, 80}, {1, 2}}) {
      Screen whole(rows, cols), by_line(rows, cols);
      whole.feed(c.output);
      // Pieces that end after a line feed (or in the middle of a C1 control's character).
      for (size_t at = 0, next; at < c.output.size(); at = next) {
        // Cuts just after the next line feed or 0xc2 byte, or at the end when neither is left.
        // "ab\ncd\n\xc2" comes as "ab\n", "cd\n" and "\xc2". Taking the minimum before adding one
        // keeps `npos` from wrapping to 0, and each piece has at least one byte, so the loop ends.
        next = std::min(c.output.find_first_of("\n\xc2", at), c.output.size() - 1) + 1;
        by_line.feed(std::string_view(c.output).substr(at, next - at));
      }
      EXPECT_EQ(whole.look(), by_line.look()) << c.name << " " << rows << "x" << cols << "\n" << c.output;
      EXPECT_EQ(whole.formatted(), by_line.formatted()) << c.name << " " << rows << "x" << cols;
    }
  }
}

// `whole()` hands out the text that is complete and removes it from the batch. The bytes of a
// character still unfinished stay behind and are joined with the next read.
TEST(Batch, TextComesWholeAndValid) {
  using pty::Batch;
  namespace m = pty::message;
  Batch batch;
  batch.take(m::Output{"a\xe2\x82"});  // "€" split over two reads
  EXPECT_EQ(batch.whole(), "a");
  batch.take(m::Output{"\xac" "b"});
  EXPECT_EQ(batch.whole(), "\xe2\x82\xac" "b");
  // 0xff can begin no UTF-8 character, so waiting for more bytes would not help, unlike the two
  // bytes of a four-byte character held back further down.
  batch.take(m::Output{"x\xff" "y"});  // garbage is replaced at once
  EXPECT_EQ(batch.whole(), "x\xef\xbf\xbdy");
  batch.take(m::Output{"z\xf0\x9f"});
  EXPECT_EQ(batch.whole(), "z");
  batch.take(m::Ended{});  // nothing more comes: the unfinished character is replaced
  // The two bytes held back become a single U+FFFD, not one for each byte.
  EXPECT_EQ(batch.whole(), "\xef\xbf\xbd");
  EXPECT_TRUE(batch.bytes.empty());
}

}  // namespace
}  // namespace quorbelin::terminal
