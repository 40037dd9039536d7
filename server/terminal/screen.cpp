#include "terminal/screen.h"

#include <fmt/format.h>
#include <vterm.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace quorbelin::terminal {

// The input modes the emulator keeps to itself, read off the same bytes by a small ECMA-48 scanner
// of their own: cursor and keypad keys, line wrap, focus and paste reporting, the mouse encodings
// and the scroll region. A page needs them to send the right keys after a redraw.
struct Screen::Modes {
  // The DEC private modes written back, with their state after a reset.
  static constexpr std::array<int, 7> kModes{1, 7, 1004, 1005, 1006, 1015, 2004};
  static constexpr std::array<bool, 7> kDefaults{false, true, false, false, false, false, false};
  std::array<bool, 7> on = kDefaults;
  bool keypad = false;
  int top = 0, bottom = 0;  // 0: the whole screen
  // Left and right margins may be set (DECLRMM): only turning the mode off ends them for sure, as the
  // emulator keeps them through a soft reset.
  bool side_margins = false;
  // A character set was designated or shifted in since the last full reset.
  bool charsets = false;

  enum class At { Ground, Esc, EscInter, Csi, String } at = At::Ground;
  char leader = 0, inter = 0;
  std::array<long, 16> params{};
  std::array<bool, 16> given{};  // the parameter had digits
  size_t count = 0;
  bool digits = false;
  // The emulator keeps 16 parameters of a control sequence and writes past its table when given
  // more, which any program's output could do; the parameters after the 16th are left out before
  // they reach it, as terminals ignore them.
  static constexpr size_t kMostSeparators = 15;
  size_t separators = 0;  // of the control sequence being read, those left out included
  bool drops(unsigned char c) const {
    if (at != At::Csi) return false;
    if (c == ';' || c == ':') return separators >= kMostSeparators;
    return c >= '0' && c <= '9' && separators > kMostSeparators;
  }
  // The last character printed (its UTF-8 bytes), and how often REP asked to repeat it.
  std::array<char, 4> glyph_bytes{};
  size_t glyph_size = 0;
  std::string_view glyph() const { return {glyph_bytes.data(), glyph_size}; }
  void print(std::string_view c) {
    glyph_size = std::min(c.size(), glyph_bytes.size());
    std::copy_n(c.data(), glyph_size, glyph_bytes.begin());
  }
  long repeat = 0;

  void reset() {
    on = kDefaults;
    keypad = false;
    top = bottom = 0;
  }

  void csi(char final, int rows) {
    if (leader == '?' && inter == 0 && (final == 'h' || final == 'l')) {
      for (size_t i = 0; i < count; ++i) {
        auto it = std::find(kModes.begin(), kModes.end(), params[i]);
        if (it != kModes.end()) on[it - kModes.begin()] = final == 'h';
        if (params[i] == 69) side_margins = final == 'h';
      }
    } else if (leader == 0 && inter == 0 && final == 'r') {
      // As the emulator takes it: a missing top is the first line, a missing bottom the last; a
      // region of one line is one, and one that ends above its start is the whole screen.
      long t = std::clamp<long>((count > 0 && given[0] ? params[0] : 1) - 1, 0, rows);
      long b = count > 1 && given[1] ? std::min<long>(params[1], rows) : rows;
      bool whole = b <= t || (t == 0 && b == rows);
      top = whole ? 0 : int(t + 1);
      bottom = whole ? 0 : int(b);
    } else if (leader == 0 && inter == '!' && final == 'p') {
      // A soft reset: the emulator keeps the scroll region through it.
      on = kDefaults;
      keypad = false;
    }
  }

  // Reads one byte; true when it ends a request to repeat the last character (REP), which is
  // then in `repeat`.
  bool step(unsigned char c, int rows) {
    {
      if (c == 0x18 || c == 0x1a) {  // CAN and SUB cancel any sequence
        at = At::Ground;
        return false;
      }
      switch (at) {
        case At::Ground:
          if (c == 0x1b) {
            at = At::Esc;
          } else if (c == 0x0e || c == 0x0f) {
            charsets = true;
          } else if (c >= 0x80 && c < 0xc0) {
            if (glyph_size > 0 && glyph_size < glyph_bytes.size()) glyph_bytes[glyph_size++] = char(c);
          } else if (c >= 0x20 && c != 0x7f) {
            glyph_bytes[0] = char(c);
            glyph_size = 1;
          }
          break;
        case At::EscInter:
          // The emulator opens a control sequence or string even after intermediates.
          if (c != '[' && c != ']' && c != 'P' && c != '_' && c != '^' && c != 'X') {
            if (c == 0x1b) at = At::Esc;
            else if (c >= 0x30 && c <= 0x7e) at = At::Ground;
            break;
          }
          [[fallthrough]];
        case At::Esc:
          if (c == '[') {
            at = At::Csi;
            leader = inter = 0;
            count = 0;
            separators = 0;
            digits = false;
            params.fill(0);
            given.fill(false);
          } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
            at = At::String;
          } else if (c >= 0x20 && c <= 0x2f) {
            at = At::EscInter;
            if (c >= 0x28) charsets = true;
          } else if (c == 0x1b || c >= 0x7f) {  // the emulator waits on after these too (DEL it skips anywhere)
          } else {
            if (c == 'c') {
              reset();
              charsets = false;
            }
            if (c == 'n' || c == 'o' || c == 'N' || c == 'O' || c == '|' || c == '}' || c == '~') charsets = true;
            if (c == '=') keypad = true;
            if (c == '>') keypad = false;
            at = c < 0x20 ? At::Esc : At::Ground;
          }
          break;
        case At::Csi:
          if (c == 0x1b) {
            at = At::Esc;
          } else if (c >= '<' && c <= '?' && count == 0 && !digits && leader == 0 && inter == 0) {
            leader = char(c);
          } else if (c >= '0' && c <= '9') {
            if (count == 0) count = 1;
            given[count - 1] = true;
            long& p = params[count - 1];
            p = std::min<long>(p * 10 + (c - '0'), 1'000'000);
            digits = true;
          } else if (c == ';' || c == ':') {
            ++separators;
            if (count == 0) count = 1;
            if (count < params.size()) ++count;
          } else if (c >= 0x20 && c <= 0x2f) {
            inter = char(c);
          } else if (c >= 0x40 && c <= 0x7e) {
            at = At::Ground;
            if (c == 'b' && leader == 0 && inter == 0) {
              repeat = count > 0 && params[0] > 0 ? params[0] : 1;
              return true;
            }
            csi(char(c), rows);
          }
          break;
        case At::String:
          if (c == 0x07) at = At::Ground;
          else if (c == 0x1b) at = At::Esc;
          break;
      }
    }
    return false;
  }
};

namespace {
class Widths;
}

struct Screen::Vt {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermScreenCallbacks callbacks{};
  int rows = 1, cols = 1;
  bool cursor_visible = true, cursor_blink = false, alternate = false, reverse = false;
  int cursor_shape = VTERM_PROP_CURSORSHAPE_BLOCK, mouse = VTERM_PROP_MOUSE_NONE;
  Modes modes;
  // Output ending in the first byte of a C1 control's character, held back to see what follows
  // it. The whole unwritten end of the output is held with it, not the byte alone: the emulator
  // decodes a character begun at the start of a write otherwise than one begun inside it, so the
  // screen must not depend on where the output was cut into reads.
  std::string held;

  // To the emulator, after what is held.
  void write(const char* data, size_t n) {
    if (held.empty()) {
      vterm_input_write(vt, data, n);
      return;
    }
    held.append(data, n);
    vterm_input_write(vt, held.data(), held.size());
    held.clear();
  }
  void write(std::string_view text) { write(text.data(), text.size()); }

  static int prop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Vt*>(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE: self->cursor_visible = val->boolean; break;
      case VTERM_PROP_CURSORBLINK: self->cursor_blink = val->boolean; break;
      case VTERM_PROP_ALTSCREEN: self->alternate = val->boolean; break;
      case VTERM_PROP_REVERSE: self->reverse = val->boolean; break;
      // Restoring a cursor that was never saved gives a shape of 0, which no sequence can ask
      // for again: the terminal draws its default block.
      case VTERM_PROP_CURSORSHAPE:
        self->cursor_shape = val->number >= VTERM_PROP_CURSORSHAPE_BLOCK && val->number <= VTERM_PROP_CURSORSHAPE_BAR_LEFT
                                 ? val->number
                                 : VTERM_PROP_CURSORSHAPE_BLOCK;
        break;
      case VTERM_PROP_MOUSE: self->mouse = val->number; break;
      default: break;
    }
    return 1;
  }

  // One row as a terminal shows it. The emulator keeps what is left of a wide character whose
  // other half was overwritten or shifted away: a wide head in one column, or a tail with no head.
  // A terminal erases such remains, as the page's own view does, so they read as blank cells with
  // their own look.
  void row(int r, Widths& widths, std::vector<Cell>& out) const;

  // Where the cursor is, on the screen: the emulator can be driven to report a column left of the
  // first, which a terminal draws in the first.
  // Feeds the emulator less of a long run of plain lines [start, end) holding `feeds` line feeds;
  // `from` is the first byte not yet written to it.
  void shorten(std::string_view bytes, size_t start, size_t end, size_t feeds, size_t& from);
  // A byte of 0x80 or more came that was not part of a whole character, and no whole character
  // that is not ASCII came since.
  bool unfinished = false;
  // What is held ends in such a first byte that came as text (not inside a sequence).
  bool held_text = false;

  VTermPos cursor() const {
    VTermPos at;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &at);
    return VTermPos{std::clamp(at.row, 0, rows - 1), std::clamp(at.col, 0, cols - 1)};
  }
};

namespace {

uint16_t clamp(uint16_t v, uint16_t most) { return v == 0 ? 1 : std::min(v, most); }
// The emulator cannot hold a wide character in a single column (it writes past its line), so it
// is never narrower than two; a terminal one column wide shows only the first of them.
uint16_t clamp_cols(uint16_t v) { return std::max<uint16_t>(clamp(v, 500), 2); }

uint32_t pack(const VTermColor& c, bool is_fg) {
  if (is_fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
  if (VTERM_COLOR_IS_INDEXED(&c)) return (1u << 24) | c.indexed.idx;
  return (2u << 24) | (uint32_t(c.rgb.red) << 16) | (uint32_t(c.rgb.green) << 8) | c.rgb.blue;
}

uint32_t pack(const VTermScreenCellAttrs& a) {
  return a.bold | a.underline << 1 | a.italic << 3 | a.blink << 4 | a.reverse << 5 | a.strike << 6 | a.font << 7;
}

void colour(std::string& out, uint32_t packed, bool is_fg) {
  uint32_t kind = packed >> 24, value = packed & 0xffffff;
  if (kind == 0) return;
  if (kind == 1 && value < 8) {
    fmt::format_to(std::back_inserter(out), ";{}", (is_fg ? 30 : 40) + value);
  } else if (kind == 1 && value < 16) {
    fmt::format_to(std::back_inserter(out), ";{}", (is_fg ? 90 : 100) + value - 8);
  } else if (kind == 1) {
    fmt::format_to(std::back_inserter(out), ";{};5;{}", is_fg ? 38 : 48, value);
  } else {
    fmt::format_to(std::back_inserter(out), ";{};2;{};{};{}", is_fg ? 38 : 48, value >> 16, (value >> 8) & 0xff,
                   value & 0xff);
  }
}

// One full SGR sequence that sets exactly these attributes and colours.
void pen(std::string& out, uint32_t attrs, uint32_t fg, uint32_t bg) {
  out += "\x1b[0";
  if (attrs & 1) out += ";1";
  switch ((attrs >> 1) & 3) {
    case 1: out += ";4"; break;
    case 2: out += ";4:2"; break;
    case 3: out += ";4:3"; break;
  }
  if (attrs & (1 << 3)) out += ";3";
  if (attrs & (1 << 4)) out += ";5";
  if (attrs & (1 << 5)) out += ";7";
  if (attrs & (1 << 6)) out += ";9";
  if (uint32_t font = (attrs >> 7) & 15) fmt::format_to(std::back_inserter(out), ";{}", 10 + font);
  colour(out, fg, true);
  colour(out, bg, false);
  out += 'm';
}

void put_char(std::string& out, uint32_t c) {
  if (c == 0 || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xc0 | c >> 6);
    out += char(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += char(0xe0 | c >> 12);
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  } else {
    out += char(0xf0 | c >> 18);
    out += char(0x80 | ((c >> 12) & 0x3f));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
}

// How many columns (0, 1 or 2) the emulator gives a character, asked of a one-line emulator of its own so that
// its width table is the one the screen used.
class Widths {
 public:
  Widths() : vt_(vterm_new(1, 4)) {
    vterm_set_utf8(vt_, 1);
    state_ = vterm_obtain_state(vt_);
    vterm_state_reset(state_, 1);
  }
  ~Widths() { vterm_free(vt_); }
  Widths(const Widths&) = delete;
  Widths& operator=(const Widths&) = delete;

  int of(uint32_t c) {
    if (c < 0x300) return 1;
    if (auto it = known_.find(c); it != known_.end()) return it->second;
    std::string bytes = "\x1b[H";
    put_char(bytes, c);
    vterm_input_write(vt_, bytes.data(), bytes.size());
    VTermPos at;
    vterm_state_get_cursorpos(state_, &at);
    int width = at.row == 0 ? std::min(at.col, 2) : 1;
    known_.emplace(c, width);
    return width;
  }

 private:
  VTerm* vt_;
  VTermState* state_;
  std::unordered_map<uint32_t, int> known_;
};

}  // namespace

void Screen::Vt::row(int r, Widths& widths, std::vector<Cell>& out) const {
  constexpr uint32_t kTail = uint32_t(-1);
  out.assign(cols, Cell{});
  VTermScreenCell cell;
  bool head = false;  // the cell before is the left half of a whole wide character
  for (int col = 0; col < cols; ++col) {
    Cell& c = out[col];
    if (!vterm_screen_get_cell(screen, VTermPos{r, col}, &cell)) {
      head = false;
      continue;
    }
    c.attrs = pack(cell.attrs);
    c.fg = pack(cell.fg, true);
    c.bg = pack(cell.bg, false);
    if (cell.chars[0] == kTail) {
      if (head) {
        // A wide character is drawn in its left half's look, whatever the emulator left in the
        // right half.
        c = out[col - 1];
        c.chars = {kTail};
        c.width = 1;
      }
      head = false;
      continue;
    }
    // The emulator keeps some values no page can draw in a cell: C1 controls, and what it decoded
    // from invalid sequences beyond Unicode. They read as U+FFFD.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      uint32_t ch = cell.chars[i];
      bool valid = ch >= 0x20 && (ch < 0x7f || ch > 0x9f) && ch <= 0x10ffff && (ch < 0xd800 || ch > 0xdfff);
      if (valid || i == 0) c.chars.push_back(valid ? ch : 0xfffd);
    }
    int drawn = c.chars.empty() ? 1 : widths.of(c.chars[0]);
    if (drawn == 0) {
      // A combining mark with nothing before it to join (right after a line start) has a cell of
      // its own; written back alone it would join nothing and vanish, so it sits on a space.
      c.chars.insert(c.chars.begin(), U' ');
      if (c.chars.size() > VTERM_MAX_CHARS_PER_CELL) c.chars.pop_back();
      drawn = 1;
    }
    // The emulator reports two columns when a tail follows, even when the tail is not this one's.
    head = drawn == 2 && cell.width == 2;
    if (drawn == 2 && !head) c.chars.clear();
    c.width = head ? 2 : 1;
  }
}

Screen::Screen(uint16_t rows, uint16_t cols) : vt_(std::make_unique<Vt>()) {
  vt_->rows = clamp(rows, 200);
  vt_->cols = clamp_cols(cols);
  vt_->vt = vterm_new(vt_->rows, vt_->cols);
  vterm_set_utf8(vt_->vt, 1);
  vt_->screen = vterm_obtain_screen(vt_->vt);
  vt_->callbacks.settermprop = &Vt::prop;
  vterm_screen_set_callbacks(vt_->screen, &vt_->callbacks, vt_.get());
  vterm_screen_enable_altscreen(vt_->screen, 1);
  vterm_screen_reset(vt_->screen, 1);
}

Screen::~Screen() { vterm_free(vt_->vt); }

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// A run of plain lines in the output: whole printable characters, tabs, backspaces, line ends and
// pen changes (SGR). See Screen::Vt::shorten.
struct Run {
  static constexpr size_t kNone = std::string_view::npos;
  size_t start = kNone;
  size_t feeds = 0;          // line feeds in the run
  size_t pen = kNone;        // where a pen change in progress began
  bool pen_params = false;   // the pen change is past its "ESC ["
  bool unfinished = false;   // the run began after an unfinished character
};

// Printable ASCII and the controls a run of lines holds.
bool plain(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n' || c == '\t' || c == '\b'; }

// The length of the character at text[i] (a byte of 0x80 or more) when the emulator draws it as
// text: valid, neither a C1 control nor a noncharacter. 0 otherwise.
size_t drawn_char(std::string_view text, size_t i) {
  size_t n = utf8::sequence_length(text, i);
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (n == 2 && at(0) == 0xc2 && at(1) < 0xa0) return 0;
  if (n == 3 && at(0) == 0xef && at(1) == 0xbf && at(2) >= 0xbe) return 0;
  return n;
}

}  // namespace

// A run of plain lines draws only on the lines it writes, and with no scroll region, side margins or
// other character sets every line feed at the bottom pushes the top line off the screen. A flood
// (`cat` of a log) is almost all such runs, so the emulator is spared their fronts: when a carriage
// return and line feed in a run follows a screenful of line feeds (the cursor is then at the start
// of the bottom line) and a screenful more follows it (which pushes every line there is then off the
// screen), nothing drawn before it can be seen any more. In place of that front the emulator gets
// what leaves its state as the front would: a return and a screenful of line feeds, and the front's
// pen changes in order. Not after a byte that left a character unfinished: the emulator keeps it
// until the next character that is not ASCII, which may be in the front.
void Screen::Vt::shorten(std::string_view bytes, size_t start, size_t end, size_t feeds, size_t& from) {
  size_t keep = size_t(rows);
  if (modes.top != 0 || modes.side_margins || modes.charsets || feeds < 2 * keep) return;
  // The cut: right after a carriage return and line feed with a screenful of line feeds after it.
  size_t after = 0, cut = 0;
  for (size_t i = end; i > start; --i) {
    if (bytes[i - 1] != '\n') continue;
    if (after >= keep && i - 1 > start && bytes[i - 2] == '\r') {
      cut = i;
      break;
    }
    ++after;
  }
  if (cut == 0 || feeds - after < keep) return;
  // One write with what comes before the run: the emulator ends an unfinished character at a
  // write's end otherwise than the front's first character would.
  std::string instead(bytes.substr(from, start - from));
  instead += '\r';
  instead.append(size_t(rows), '\n');
  for (size_t i = bytes.find('\x1b', start); i < cut; i = bytes.find('\x1b', i)) {
    size_t m = bytes.find('m', i) + 1;
    instead.append(bytes.substr(i, m - i));
    i = m;
  }
  write(instead);
  from = cut;
}

// The emulator loops for ever on REP when no character of some width came before it, so REP never
// reaches it: the sequence is cancelled (CAN) and the character printed again as often as REP asks
// (at most a screenful), as a page's terminal does.
// It also takes a C1 control written as a character (U+0080 to U+009F) for one of width -1, which
// leaves its cursor left of the first column, where insert mode makes it write outside its screen.
// Such a character reaches it as U+FFFD, which is how a cell shows it anyway.
void Screen::feed(std::string_view bytes) {
  Vt& v = *vt_;
  size_t from = 0;  // the first byte not yet written to the emulator
  Run run;
  auto is_c1 = [&](size_t i) { return static_cast<unsigned char>(bytes[i]) >= 0x80 && static_cast<unsigned char>(bytes[i]) < 0xa0; };
  // The byte after a held first byte decides: a C1 byte makes the pair one U+FFFD, and one that cannot
  // go on a character leaves a first byte of text alone, which shows as U+FFFD too.
  auto continues = [&](size_t i) { return static_cast<unsigned char>(bytes[i]) >= 0x80 && static_cast<unsigned char>(bytes[i]) < 0xc0; };
  if (!v.held.empty() && !bytes.empty() && (is_c1(0) || (v.held_text && !continues(0)))) {
    std::string front = std::exchange(v.held, {});
    front.pop_back();
    v.write(front);
    v.write(kReplacement);
    from = is_c1(0) ? 1 : 0;
  }
  size_t text_c2 = std::string_view::npos;  // where a C1 control's first byte came as text
  auto end_run = [&](size_t end) {
    if (run.start != Run::kNone && !run.unfinished) v.shorten(bytes, run.start, end, run.feeds, from);
    run = Run{};
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (run.pen != Run::kNone) {
      if (!run.pen_params ? c == '[' : ((c >= '0' && c <= '9') || c == ';' || c == ':') && !v.modes.drops(c)) {
        run.pen_params = true;
      } else if (run.pen_params && c == 'm') {
        run.pen = Run::kNone;
        run.pen_params = false;
      } else {
        end_run(run.pen);
      }
    } else if (v.modes.at != Modes::At::Ground) {
      end_run(i);
    } else if (plain(c)) {
      // The bulk of a flood: text and line ends, which leave the scanner where it is.
      if (run.start == Run::kNone) run = Run{i, 0, Run::kNone, false, v.unfinished};
      unsigned char last = 0;
      size_t j = i;
      for (; j < bytes.size() && plain(static_cast<unsigned char>(bytes[j])); ++j) {
        auto b = static_cast<unsigned char>(bytes[j]);
        if (b >= 0x20) last = b;
        run.feeds += b == '\n';
      }
      if (last != 0) v.modes.print(std::string_view(reinterpret_cast<const char*>(&last), 1));
      i = j - 1;
      continue;
    } else if (c == 0x1b && run.start != Run::kNone) {
      run.pen = i;
    } else if (size_t n = c >= 0xc2 ? drawn_char(bytes, i) : 0; n > 0) {
      if (run.start == Run::kNone) run = Run{i, 0, Run::kNone, false, v.unfinished};
      v.modes.print(bytes.substr(i, n));
      v.unfinished = false;
      i += n - 1;
      continue;
    } else {
      end_run(i);
    }
    if (v.modes.drops(c)) {
      v.write(bytes.data() + from, i - from);
      from = i + 1;
      if (c == ';' || c == ':') ++v.modes.separators;
      continue;
    }
    if (c >= 0x80) v.unfinished = true;
    if (v.modes.at == Modes::At::Ground && c == 0xc2) {
      text_c2 = i;
      // A first byte of text that nothing continues: the emulator's decoder would wait on through
      // controls and sequences and make a C1 control of a C1 byte long after it.
      if (i + 1 < bytes.size() && !continues(i + 1)) {
        v.write(bytes.data() + from, i - from);
        v.write(kReplacement);
        from = i + 1;
      }
    }
    if (c == 0xc2 && i + 1 < bytes.size() && is_c1(i + 1)) {
      v.write(bytes.data() + from, i - from);
      v.write(kReplacement);
      from = i + 2;
    }
    if (!v.modes.step(c, v.rows)) continue;
    v.write(bytes.data() + from, i - from);
    v.write("\x18", 1);
    from = i + 1;
    std::string_view glyph = v.modes.glyph();
    if (glyph.empty() || utf8::sequence_length(glyph, 0) != glyph.size() || !utf8::is_valid(glyph)) continue;
    uint32_t ch = glyph[0] & 0x7f;
    if (glyph.size() > 1) {
      ch = static_cast<unsigned char>(glyph[0]) & (0xff >> (glyph.size() + 1));
      for (size_t k = 1; k < glyph.size(); ++k) ch = ch << 6 | (static_cast<unsigned char>(glyph[k]) & 0x3f);
    }
    if (ch >= 0x80 && ch < 0xa0) glyph = kReplacement;
    if (ch >= 0x80 && ch < 0xa0) ch = 0xfffd;
    if (Widths().of(ch) == 0) continue;
    std::string again;
    for (long n = std::min<long>(v.modes.repeat, long(v.rows) * v.cols); n > 0; --n) again += glyph;
    v.write(again);
  }
  end_run(run.pen != Run::kNone ? run.pen : bytes.size());
  if (from < bytes.size() && static_cast<unsigned char>(bytes.back()) == 0xc2) {
    // Whole lines before it are written now: a line end leaves the emulator as a read cut there
    // would, and the screen shows them while the rest waits.
    size_t line_end = bytes.rfind('\n');
    if (line_end != std::string_view::npos && line_end >= from) {
      v.write(bytes.data() + from, line_end + 1 - from);
      from = line_end + 1;
    }
    v.held.append(bytes.substr(from));
    // Only one that came as text begins a C1 control's character; inside a sequence the emulator
    // takes it as it comes, and so does the screen once the next output is there.
    v.held_text = text_c2 == bytes.size() - 1;
  } else if (from < bytes.size())
    v.write(bytes.data() + from, bytes.size() - from);
}

void Screen::resize(uint16_t rows, uint16_t cols) {
  // What came before the new size is drawn at the old one.
  if (vt_->held.size() > 1) {
    std::string front = std::exchange(vt_->held, "\xc2");
    front.pop_back();
    vt_->write(front);
  }
  vt_->rows = clamp(rows, 200);
  vt_->cols = clamp_cols(cols);
  vterm_set_size(vt_->vt, vt_->rows, vt_->cols);
  vt_->modes.top = vt_->modes.bottom = 0;
}

bool Screen::alternate() const { return vt_->alternate; }

std::string Screen::formatted() const {
  const Vt& v = *vt_;
  std::string out = "\x1b[0m\x1b[r\x1b[H\x1b[2J";
  uint32_t attrs = 0, fg = 0, bg = 0;
  // The emulator shows every cell inverted while the whole screen is; what is written is the
  // cell's own look, and the screen's inversion comes back with its mode.
  auto own = [&](uint32_t packed) { return packed ^ (v.reverse ? 1u << 5 : 0u); };
  Widths widths;
  std::vector<Cell> cells;
  for (int row = 0; row < v.rows; ++row) {
    fmt::format_to(std::back_inserter(out), "\x1b[{};1H", row + 1);
    v.row(row, widths, cells);
    int col = 0;
    while (col < v.cols) {
      const Cell& cell = cells[col];
      if (!cell.chars.empty() && cell.chars[0] == uint32_t(-1)) {  // the right half of a wide character
        ++col;
        continue;
      }
      uint32_t a = own(cell.attrs), f = cell.fg, b = cell.bg;
      if (a != attrs || f != fg || b != bg) {
        pen(out, a, f, b);
        attrs = a, fg = f, bg = b;
      }
      if (cell.chars.empty()) {
        // A run of blank cells with one look: erased, not written, so they stay blank.
        int run = 1;
        while (col + run < v.cols && cells[col + run].chars.empty() && own(cells[col + run].attrs) == a &&
               cells[col + run].fg == f && cells[col + run].bg == b)
          ++run;
        fmt::format_to(std::back_inserter(out), "\x1b[{}X", run);
        if (col + run < v.cols) fmt::format_to(std::back_inserter(out), "\x1b[{}C", run);
        col += run;
        continue;
      }
      for (uint32_t c : cell.chars) put_char(out, c);
      col += cell.width;
    }
  }
  const Modes& m = v.modes;
  if (m.top != 0) fmt::format_to(std::back_inserter(out), "\x1b[{};{}r", m.top, m.bottom);
  for (size_t i = 0; i < Modes::kModes.size(); ++i)
    fmt::format_to(std::back_inserter(out), "\x1b[?{}{}", Modes::kModes[i], m.on[i] ? 'h' : 'l');
  out += m.keypad ? "\x1b=" : "\x1b>";
  static constexpr int kMouse[] = {0, 1000, 1002, 1003};
  out += "\x1b[?1000l\x1b[?1002l\x1b[?1003l";
  if (v.mouse > 0 && v.mouse < 4) fmt::format_to(std::back_inserter(out), "\x1b[?{}h", kMouse[v.mouse]);
  out += v.reverse ? "\x1b[?5h" : "\x1b[?5l";
  int shape = v.cursor_shape == VTERM_PROP_CURSORSHAPE_UNDERLINE  ? 3
              : v.cursor_shape == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? 5
                                                                  : 1;
  fmt::format_to(std::back_inserter(out), "\x1b[{} q", shape + (v.cursor_blink ? 0 : 1));
  out += v.cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
  // The pen the next output is written with.
  VTermState* state = vterm_obtain_state(v.vt);
  VTermValue val;
  VTermScreenCellAttrs now{};
  auto get = [&](VTermAttr attr) {
    val = VTermValue{};
    vterm_state_get_penattr(state, attr, &val);
    return val;
  };
  now.bold = get(VTERM_ATTR_BOLD).boolean;
  now.underline = get(VTERM_ATTR_UNDERLINE).number;
  now.italic = get(VTERM_ATTR_ITALIC).boolean;
  now.blink = get(VTERM_ATTR_BLINK).boolean;
  now.reverse = get(VTERM_ATTR_REVERSE).boolean;
  now.strike = get(VTERM_ATTR_STRIKE).boolean;
  now.font = get(VTERM_ATTR_FONT).number;
  VTermColor pen_fg = get(VTERM_ATTR_FOREGROUND).color;
  VTermColor pen_bg = get(VTERM_ATTR_BACKGROUND).color;
  pen(out, pack(now), pack(pen_fg, true), pack(pen_bg, false));
  VTermPos cursor = v.cursor();
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", cursor.row + 1, cursor.col + 1);
  return utf8::make_valid(out);
}

Screen::Look Screen::look() const {
  const Vt& v = *vt_;
  Look look;
  look.rows = v.rows;
  look.cols = v.cols;
  Widths widths;
  std::vector<Cell> cells;
  for (int row = 0; row < v.rows; ++row) {
    v.row(row, widths, cells);
    std::move(cells.begin(), cells.end(), std::back_inserter(look.cells));
  }
  VTermPos cursor = v.cursor();
  look.cursor_row = cursor.row;
  look.cursor_col = cursor.col;
  look.cursor_visible = v.cursor_visible;
  look.cursor_blink = v.cursor_blink;
  look.alternate = v.alternate;
  look.reverse = v.reverse;
  look.cursor_shape = v.cursor_shape;
  look.mouse = v.mouse;
  return look;
}

}  // namespace quorbelin::terminal
