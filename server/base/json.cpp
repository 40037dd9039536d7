/*
 * Turns JSON text into Json values and back, and words values for type errors. Reading is a
 * recursive descent that stops at the first error and reports its line and column; children of
 * open containers wait on stacks kept per thread until their closing bracket. Writing walks a
 * value recursively and appends compact text to the caller's string. Both directions keep member
 * order and repeated keys, and both pass invalid UTF-8 through the same replacement. Integers and
 * floats stay apart: a float is written with a fraction or an exponent, which is what makes the
 * reader give back a float.
 */
#include "base/json.h"


#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "base/utf8.h"

namespace quorbelin::json {
namespace {

// The outermost container has depth 1, so 128 nested brackets are read and the 129th is refused.
// The limit bounds the recursion of parse_value and with it the call stack.
constexpr int kMaxDepth = 128;

// Serves one text and one run. Each parse method returns false with error_ set, or true with pos_
// just past what it read. Whitespace around a value is the caller's to skip.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Json> run() {
    Scratch& scratch = thread_scratch();
    // Covers every return below. A parse that fails midway leaves the children of its open
    // containers on the stacks, and the next parse on this thread must not find them.
    Lease lease{scratch, scratch.members.size(), scratch.items.size()};
    members_ = &scratch.members;
    items_ = &scratch.items;
    Json value;
    skip_ws();
    if (!parse_value(value, 0)) return fail(std::move(error_));
    skip_ws();
    // The text must hold one value and nothing else but whitespace: `{} x` fails here, at the x.
    if (pos_ < s_.size()) {
      error_at("trailing characters", pos_);
      return fail(std::move(error_));
    }
    return value;
  }

 private:
  // The members and items of the objects and arrays still open, innermost last. A container is
  // built at its closing bracket with exactly the room it needs, so that a value costs one
  // allocation however many members it has; the stacks are the thread's own and kept between
  // parses, as reading an agent's output parses thousands of small lines in a row.
  struct Scratch {
    // The key is not const here, unlike in a finished object, so that it can be moved out at the
    // closing brace.
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> items;
  };
  static Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
  }
  // Puts the stacks back as they were, and lets go of the room a huge document took.
  struct Lease {
    // Counted in entries of each stack, not in bytes.
    static constexpr size_t kKeep = 4096;
    Scratch& scratch;
    size_t members;
    size_t items;
    ~Lease() {
      scratch.members.resize(members);
      scratch.items.resize(items);
      // Shrinking a vector keeps its capacity, so the room is given back by swapping with an empty
      // one. This happens only if the stack was empty when the lease began, so no entries of an
      // outer user are lost.
      if (scratch.members.capacity() > kKeep && members == 0) std::vector<std::pair<std::string, Json>>().swap(scratch.members);
      if (scratch.items.capacity() > kKeep && items == 0) std::vector<Json>().swap(scratch.items);
    }
  };

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
  std::vector<std::pair<std::string, Json>>* members_ = nullptr;
  std::vector<Json>* items_ = nullptr;

  // Returns false so that callers can fail in one statement. The position is worked out by
  // rescanning from the start, a cost paid only on failure. Columns count bytes, and the byte at
  // `at` is included: the bracket that ends `[1,]` is at index 3 and reported as column 4.
  bool error_at(std::string_view what, size_t at) {
    size_t line = 1, column = 0;
    size_t end = std::min(at + 1, s_.size());
    for (size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = fmt::format("{} at line {} column {}", what, line, column);
    return false;
  }
  bool eof_error(std::string_view what) { return error_at(what, s_.size()); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  // The first byte alone decides what is read. `depth` is the number of containers already open
  // around the value, so only the two container cases raise it.
  bool parse_value(Json& out, int depth) {
    if (pos_ >= s_.size()) return eof_error("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return parse_literal("true", out, Json(true));
      case 'f':
        return parse_literal("false", out, Json(false));
      case 'n':
        return parse_literal("null", out, Json(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return error_at("expected value", pos_);
    }
  }

  // Does not look past the word: `nullx` passes here and fails in the caller, which finds an x
  // where a separator or the end belongs.
  bool parse_literal(std::string_view word, Json& out, Json value) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return eof_error("EOF while parsing a value");
      if (s_[pos_ + i] != word[i]) return error_at("expected ident", pos_ + i);
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  bool parse_number(Json& out) {
    size_t start = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= s_.size()) return eof_error("EOF while parsing a value");
    size_t int_start = pos_;
    // A leading zero must stand alone before any fraction or exponent: `0.5` is read, `01` is
    // refused at its second digit.
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return error_at("invalid number", pos_);
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return error_at("invalid number", pos_);
    }
    // A point or an exponent makes the number a float whatever its value, so `1` and `1.0` give
    // different kinds of Json, and `1e2` is the float 100.
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      // At least one digit must follow the point. `1.` at the end of the text counts as cut short,
      // `1.x` as invalid.
      if (pos_ == digits) {
        if (pos_ >= s_.size()) return eof_error("EOF while parsing a value");
        return error_at("invalid number", pos_);
      }
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) {
        if (pos_ >= s_.size()) return eof_error("EOF while parsing a value");
        return error_at("invalid number", pos_);
      }
    }
    // Leaves out the minus sign, which from_chars does not take for an unsigned type; the sign is
    // applied below.
    std::string_view digits = s_.substr(int_start, pos_ - int_start);
    if (!is_float) {
      uint64_t magnitude = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      // Fails for integers beyond 64 bits, which then fall through to the float reading:
      // 18446744073709551616 becomes about 1.8446744073709552e19.
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        if (!negative) {
          out = magnitude;
          return true;
        }
        // Minus zero and magnitudes beyond the signed range read as floats.
        if (magnitude != 0 && magnitude <= uint64_t(INT64_MAX) + 1) {
          // Negating in unsigned arithmetic also covers the lowest value: 9223372036854775808 has
          // no positive int64_t, yet its negation converts to INT64_MIN.
          out = static_cast<int64_t>(0 - magnitude);
          return true;
        }
      }
    }
    std::string_view token = s_.substr(start, pos_ - start);
    double value = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars reports both directions with the same code and leaves `value` unset, so the sign
    // of the exponent tells them apart: `1e-400` becomes zero with its sign kept, `1e400` is an
    // error.
    if (ec == std::errc::result_out_of_range) {
      // Underflow to zero is fine; overflow is not.
      size_t e = token.find_first_of("eE");
      bool tiny = e != std::string_view::npos && e + 1 < token.size() && token[e + 1] == '-';
      if (!tiny) return error_at("number out of range", pos_ - 1);
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != token.data() + token.size()) {
      return error_at("invalid number", start);
    }
    out = value;
    return true;
  }

  // Expects a code point that is not a surrogate, which parse_string sees to. The first byte
  // carries the length and the top bits, each later byte six more: U+00E9 becomes C3 A9.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four digits of either case and leaves pos_ behind them, or stops on the first
  // byte that is not one.
  bool read_hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return eof_error("EOF while parsing a string");
      char c = s_[pos_];
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return error_at("invalid escape", pos_);
      out = out * 16 + d;
      ++pos_;
    }
    return true;
  }

  // s_[pos_] is the opening quote.
  bool parse_string(std::string& out) {
    ++pos_;
    // Start of the bytes read but not yet copied to `out`. Plain text and valid multi-byte
    // sequences only extend this run; an escape, a bad byte or the closing quote flushes it, so
    // most strings are copied in large pieces.
    size_t run = pos_;
    while (true) {
      // Fast scan over plain ASCII, eight bytes at a time while none of them is a quote, a
      // backslash, a control character or the start of a multi-byte character.
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
      // Subtracting 1 from a zero byte sets its high bit, and the xor makes a byte zero just where
      // it matches. The last two terms catch bytes below 0x20 and from 0x80 up. A borrow can also
      // mark a neighbour, but only next to a real match, so the test for any mark stays right.
      for (uint64_t word; pos_ + 8 <= s_.size(); pos_ += 8) {
        std::memcpy(&word, s_.data() + pos_, 8);
        uint64_t quote = word ^ (kOnes * '"'), backslash = word ^ (kOnes * '\\');
        uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                           ((word - kOnes * 0x20) & ~word) | word;
        if (special & kHighs) break;
      }
      // Finds the exact byte inside the word that stopped the fast scan, and covers a tail shorter
      // than eight bytes.
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      if (pos_ >= s_.size()) return eof_error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.substr(run, pos_ - run));
        ++pos_;
        return true;
      }
      if (c >= 0x80) {
        // A length of zero means that no valid sequence starts here.
        size_t n = utf8::sequence_length(s_, pos_);
        if (n) {
          pos_ += n;
          continue;
        }
        // Replace the invalid bytes up to the next ASCII byte or valid sequence.
        out.append(s_.substr(run, pos_ - run));
        size_t end = pos_ + 1;
        while (end < s_.size() && static_cast<unsigned char>(s_[end]) >= 0x80 &&
               utf8::sequence_length(s_, end) == 0)
          ++end;
        utf8::append_valid(out, s_.substr(pos_, end - pos_));
        // The run restarts behind the replaced bytes; otherwise they would be copied a second
        // time, unchanged.
        pos_ = end;
        run = pos_;
        continue;
      }
      // A raw newline or tab inside a string is refused too; it has to be written as an escape.
      if (c < 0x20) return error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      // Escape.
      out.append(s_.substr(run, pos_ - run));
      ++pos_;
      if (pos_ >= s_.size()) return eof_error("EOF while parsing a string");
      // The escape letter is consumed here, so the error for an unknown one looks back to pos_ -
      // 1.
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at("lone leading surrogate in hex escape", pos_ - 1);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size()) return eof_error("unexpected end of hex escape");
            if (s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return error_at("unexpected end of hex escape", pos_);
            pos_ += 2;
            uint32_t low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error_at("lone leading surrogate in hex escape", pos_ - 1);
            // Each half gives ten bits above 0x10000. For D83D DE00 that is 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return error_at("invalid escape", pos_ - 1);
      }
      run = pos_;
    }
  }

  bool parse_array(Json& out, int depth) {
    if (depth > kMaxDepth) return error_at("recursion limit exceeded", pos_);
    ++pos_;
    out = Json::array();
    skip_ws();
    if (pos_ >= s_.size()) return eof_error("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    // Items below this index belong to arrays still open around this one. An index is kept because
    // nested pushes may reallocate the stack. In `[1,[2,3],4]` the inner array has base 1, takes 2
    // and 3 off again, and is then pushed as one item.
    size_t base = items_->size();
    while (true) {
      Json value;
      if (!parse_value(value, depth)) return false;
      items_->push_back(std::move(value));
      skip_ws();
      if (pos_ >= s_.size()) return eof_error("EOF while parsing a list");
      char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        auto& items = *out.get_ptr<Json::array_t*>();
        items.reserve(items_->size() - base);
        std::move(items_->begin() + static_cast<ptrdiff_t>(base), items_->end(), std::back_inserter(items));
        // Drops the moved-from items, so that the enclosing array finds its own on top again.
        items_->resize(base);
        return true;
      }
      if (c != ',') return error_at("expected `,` or `]`", pos_);
      ++pos_;
      skip_ws();
      // Checked here because parse_value would call the bracket an expected value. If the text
      // ends after the comma, parse_value reports that.
      if (pos_ < s_.size() && s_[pos_] == ']') return error_at("trailing comma", pos_);
    }
  }

  bool parse_object(Json& out, int depth) {
    if (depth > kMaxDepth) return error_at("recursion limit exceeded", pos_);
    ++pos_;
    out = Json::object();
    skip_ws();
    if (pos_ >= s_.size()) return eof_error("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    size_t base = members_->size();
    while (true) {
      if (pos_ >= s_.size()) return eof_error("EOF while parsing an object");
      if (s_[pos_] != '"') {
        // An empty object has returned already, so a closing brace here can only follow a comma.
        if (s_[pos_] == '}') return error_at("trailing comma", pos_);
        return error_at("key must be a string", pos_);
      }
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return eof_error("EOF while parsing an object");
      if (s_[pos_] != ':') return error_at("expected `:`", pos_);
      ++pos_;
      skip_ws();
      Json value;
      if (!parse_value(value, depth)) return false;
      // Pushed only once the value is complete: a nested object uses the same stack, and by now it
      // has cleared its members off it.
      members_->emplace_back(std::move(key), std::move(value));
      skip_ws();
      if (pos_ >= s_.size()) return eof_error("EOF while parsing an object");
      char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        // ordered_map is a vector of pairs; appending to the vector directly keeps a repeated key.
        using Entries = std::vector<std::pair<const std::string, Json>>;
        // The map's own emplace would search for each key and drop a second `a` in
        // `{"a":1,"a":2}`; here both stay, in order.
        auto& entries = static_cast<Entries&>(*out.get_ptr<Json::object_t*>());
        entries.reserve(members_->size() - base);
        for (size_t i = base; i < members_->size(); ++i)
          entries.emplace_back(std::move((*members_)[i].first), std::move((*members_)[i].second));
        members_->resize(base);
        return true;
      }
      if (c != ',') return error_at("expected `,` or `}`", pos_);
      ++pos_;
      skip_ws();
    }
  }
};

// Works in runs like parse_string: bytes that need no change are copied together when something
// else comes up. Valid non-ASCII text and the slash go out as they are, without an escape.
void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = utf8::sequence_length(s, i);
      if (n) {
        i += n;
        continue;
      }
      out.append(s.substr(run, i - run));
      size_t end = i + 1;
      while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80 && utf8::sequence_length(s, end) == 0)
        ++end;
      utf8::append_valid(out, s.substr(i, end - i));
      i = end;
      run = i;
      continue;
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// The shortest digits that read back as `value` (no trailing zeros), with the value being
// 0.d1d2... * 10^point.
struct Shortest {
  bool negative = false;
  std::string digits;
  int point = 0;
};

Shortest shortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, end - buf);  // e.g. "-1.2345e+02"
  Shortest out;
  out.negative = !sci.empty() && sci[0] == '-';
  if (out.negative) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  for (char c : sci.substr(0, epos)) {
    if (c != '.') out.digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars takes a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp10);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  // Scientific form has one digit before its point and this form has none, so the exponent goes up
  // by one.
  out.point = exp10 + 1;
  return out;
}

// A float as type errors show it: plain decimal notation whatever the exponent, with ".0" when it
// has no fraction ("100.0", "0.0000001", "18446744073709552000.0").
std::string describe_double(double value) {
  Shortest s = shortest(value);
  int length = static_cast<int>(s.digits.size());
  std::string out = s.negative ? "-" : "";
  // No digit stands before the point. 1e-7 has digits "1" and point -6, so six zeros follow "0.".
  if (s.point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-s.point), '0');
    out.append(s.digits);
  } else if (s.point >= length) {
    // A whole number: 100 has digits "1" and point 3, so two zeros fill it up before ".0".
    out.append(s.digits);
    out.append(static_cast<size_t>(s.point - length), '0');
    out.append(".0");
  } else {
    out.append(s.digits, 0, s.point);
    out.push_back('.');
    out.append(s.digits, s.point);
  }
  return out;
}

}  // namespace

// Shortest round-trip digits, laid out the way the record model has always written floats:
// decimal notation with at least one fractional digit while the exponent is moderate ("1.0",
// "0.001", "123456789.0"), scientific otherwise ("1e21", "1.5e-7").
void write_double(std::string& out, double value) {
  // JSON has no form for infinity or NaN, and shortest relies on an exponent that their text
  // lacks.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  Shortest s = shortest(value);
  const std::string& digits = s.digits;
  int length = static_cast<int>(digits.size());
  // value = 0.d1d2... * 10^kk
  int kk = s.point;
  int exponent = kk - length;
  if (s.negative) out.push_back('-');
  // Whole numbers must be caught before the next case, which would leave nothing behind the point.
  // 1e15 has kk 16 and is written out in full; 1e16 has kk 17 and becomes "1e16".
  if (exponent >= 0 && kk <= 16) {
    out.append(digits);
    out.append(static_cast<size_t>(exponent), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, kk);
    out.push_back('.');
    out.append(digits, kk);
  } else if (kk > -5 && kk <= 0) {
    // Small fractions down to kk -4: 0.00001 is written out, while 0.000001 has kk -5 and becomes
    // "1e-6".
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // One digit now stands before the point, so the exponent is one less than kk: 1.5e-7 has kk -6
    // and ends in "e-7".
    out.append(std::to_string(kk - 1));
  }
}

void write_json_string(std::string& out, std::string_view s) { write_string(out, s); }

// Strings are copied out of `text`, so the result does not depend on it afterwards.
Result<Json> parse(std::string_view text) { return Parser(text).run(); }

// Appends without clearing `out`, so nested values and successive calls build up one string with
// no temporaries. Kinds that JSON cannot express come out as null, which keeps the text valid.
void write_to(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    // The parser stores integers from zero up as unsigned and negative ones as signed. Each needs
    // its own case, as values above INT64_MAX would turn negative if read as int64_t.
    case Json::value_t::number_unsigned:
      out.append(std::to_string(v.get<uint64_t>()));
      return;
    case Json::value_t::number_integer:
      out.append(std::to_string(v.get<int64_t>()));
      return;
    case Json::value_t::number_float:
      write_double(out, v.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, *v.get_ptr<const std::string*>());
      return;
    case Json::value_t::binary:
      out.append("null");
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : *v.get_ptr<const Json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : *v.get_ptr<const Json::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_to(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string write(const Json& value) {
  std::string out;
  write_to(out, value);
  return out;
}

// Words a value for an error message, such as integer `5`. Strings are quoted and escaped as in
// JSON; arrays and objects are named by kind only, without their contents.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float:
      // Differs from what write_double writes for large or tiny values: 1e16 shows as
      // `10000000000000000.0` here.
      return fmt::format("floating point `{}`", describe_double(v.get<double>()));
    case Json::value_t::string: {
      std::string quoted;
      write_string(quoted, *v.get_ptr<const std::string*>());
      return "string " + quoted;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unit value";
  }
}

// Returns a copy with the members of every object ordered by the bytes of their keys, at all
// levels. Arrays keep their order, though objects inside them are sorted too.
Json sorted(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : *value.get_ptr<const Json::array_t*>()) out.push_back(sorted(item));
    return out;
  }
  if (!value.is_object()) return value;
  using Member = std::pair<const std::string, Json>;
  // Pointers are sorted because a member's const key rules out moving the members themselves. They
  // stay valid since `value` is not changed.
  std::vector<const Member*> members;
  for (const auto& member : *value.get_ptr<const Json::object_t*>()) members.push_back(&member);
  // Stable, so members with equal keys keep their order: keys b, a, b with values 1, 2, 3 give a
  // 2, b 1, b 3.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  Json out = Json::object();
  // ordered_map is a vector of pairs; appending to it directly keeps a key that occurs twice.
  auto& entries = static_cast<std::vector<Member>&>(*out.get_ptr<Json::object_t*>());
  for (const Member* m : members) entries.emplace_back(m->first, sorted(m->second));
  return out;
}

}  // namespace quorbelin::json
