/*
 * Turns the captured output of a test tool into two answers by matching line patterns: how many
 * tests ran, and which failed. Both readers first split the text into views of the caller's
 * buffer, so that buffer must outlive the work, while results are copied into strings. The failure
 * search passes lines in order to failure_line, which collects finds in a shared Search; names go
 * through push_with, which cleans them and drops repeats. Order matters, because an error line can
 * become the detail of the failure before it. Only when that pass finds nothing do error-like
 * lines stand in as failures.
 */
#include "checks/parse.h"

#include <array>

#include "base/unicode.h"

namespace quorbelin::checks::parse {
namespace {

using unicode::trim;
using unicode::trim_end;
using unicode::trim_start;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = unicode::skip_space(text, 0);
  while (i < text.size()) {
    size_t end = i;
    // skip_space returning its own argument means no white space starts at `end`, so the word
    // grows by one whole decoded character.
    while (end < text.size() && unicode::skip_space(text, end) == end) {
      size_t n;
      unicode::decode(text, end, n);
      end += n;
    }
    words.push_back(text.substr(i, end - i));
    i = unicode::skip_space(text, end);
  }
  return words;
}

// Lines that look like errors but only repeat that the run failed, which names no test.
bool ignored_error_line(std::string_view t) {
  return t.starts_with("test result:") || t.starts_with("error: test failed") || t.starts_with("npm error") ||
         t.starts_with("npm ERR!") || contains(t, "ELIFECYCLE");
}

// "---- name ----" (cargo's heading of a failure's output) to "name".
std::string_view unwrap(std::string_view x) {
  // Prefix and suffix take 5 bytes each. Without the size check the 9 bytes of "---- ----" would
  // match both through a shared space, and 9 - 10 would wrap around.
  if (x.size() >= 10 && x.starts_with("---- ") && x.ends_with(" ----")) return x.substr(5, x.size() - 10);
  return x;
}

std::string_view strip_quotes(std::string_view x) {
  while (!x.empty() && (x.front() == '\'' || x.front() == '"')) x.remove_prefix(1);
  while (!x.empty() && (x.back() == '\'' || x.back() == '"')) x.remove_suffix(1);
  return x;
}

// "1.5 s" loses its "s" and is trimmed to "1.5", which passes; "5 tests" becomes "5 test", whose
// letters fail, so such a count stays in the name.
bool is_duration(std::string_view inner) {
  if (!inner.ends_with('s')) return false;
  while (inner.ends_with("ms")) inner.remove_suffix(2);
  while (inner.ends_with('s')) inner.remove_suffix(1);
  for (char c : trim(inner))
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

// State of one failures() call. `names` holds the stored name of every entry in `list`; `in_block`
// and `last` tell whether, and counting from which line, an error line may still supply the newest
// entry's detail.
struct Search {
  std::vector<CheckFailure> list;
  std::unordered_set<std::string> names;
  bool in_block = false;
  size_t last = 0;

  void add(std::string_view name, std::optional<std::string_view> detail) { push_with(list, names, name, detail); }
  void open_block(size_t i) {
    in_block = true;
    last = i;
  }
};

// The detail of a TAP failure from its YAML block ("---" ... "..."), when one follows line `i`.
std::optional<std::string> tap_detail(const std::vector<std::string_view>& lines, size_t i) {
  if (i + 1 >= lines.size() || trim(lines[i + 1]) != "---") return std::nullopt;
  std::optional<std::string_view> name, error;
  for (size_t j = i + 2; j < lines.size(); ++j) {
    std::string_view l = trim(lines[j]);
    if (l == "...") break;
    if (l.starts_with("name: ")) {
      name = strip_quotes(trim(l.substr(6)));
    } else if (l.starts_with("error: ")) {
      std::string_view after = l.substr(7);
      // A YAML block scalar ("error: |-") has its text on the lines below, of which only the first
      // is used; if that is blank or absent, no error is recorded.
      if (after.starts_with('|') || after.starts_with('>')) {
        std::string_view next = j + 1 < lines.size() ? strip_quotes(trim(lines[j + 1])) : std::string_view();
        error = next.empty() ? std::nullopt : std::optional(next);
      } else {
        error = strip_quotes(trim(l.substr(6)));
      }
    }
  }
  if (!name && !error) return std::nullopt;
  if (!name) return std::string(*error);
  if (!error) return std::string(*name);
  // An error that already begins with the name is returned alone, so the name does not appear
  // twice.
  if (error->starts_with(*name)) return std::string(*error);
  return std::string(*name) + ": " + std::string(*error);
}

void tap_failure(Search& s, const std::vector<std::string_view>& lines, size_t i, std::string_view t) {
  std::string_view desc = t.substr(7);
  while (!desc.empty() && desc.front() >= '0' && desc.front() <= '9') desc.remove_prefix(1);
  desc = trim_start(desc);
  if (desc.starts_with("- ")) desc.remove_prefix(2);
  if (size_t hash = desc.rfind(" # "); hash != std::string_view::npos) {
    std::string directive = unicode::lower_ascii(desc.substr(hash + 3));
    if (directive.starts_with("todo") || directive.starts_with("skip")) return;
  }
  auto detail = tap_detail(lines, i);
  // The view passed here points into `detail`, which therefore has to live until add() has copied
  // it.
  s.add(desc, detail ? std::optional<std::string_view>(*detail) : std::nullopt);
  s.open_block(i);
}

constexpr std::array<std::string_view, 4> kFailMarkers{"FAIL ", "\u2717 ", "\u00d7 ", "\u2716 "};

// One line of the main pass, by the first rule that matches.
void failure_line(Search& s, const std::vector<std::string_view>& lines, size_t i) {
  std::string_view line = lines[i];
  std::string_view t = trim_start(line);
  if (line == "failures:") {
    // cargo's list of failing tests, up to the blank line or its summary.
    auto ends_list = [](std::string_view l) { return l.empty() || l.starts_with("test result:"); };
    // A blank line straight after the heading means no list follows, so nothing is added.
    if (i + 1 < lines.size() && !ends_list(trim(lines[i + 1]))) {
      s.add(unwrap(trim(lines[i + 1])), std::nullopt);
      for (size_t j = i + 2; j < lines.size(); ++j) {
        std::string_view l = trim(lines[j]);
        if (ends_list(l)) break;
        s.add(unwrap(l), std::nullopt);
      }
    }
    // Restarts the distance count for a later error line at this heading, but leaves `in_block` as
    // it was.
    s.last = i;
    return;
  }
  if (t.starts_with("FAILED ")) {
    std::string_view rest = t.substr(7);
    if (size_t dash = rest.find(" - "); dash != std::string_view::npos)
      s.add(rest.substr(0, dash), rest.substr(dash + 3));
    else
      s.add(rest, std::nullopt);
    s.open_block(i);
    return;
  }
  for (std::string_view marker : kFailMarkers) {
    if (!t.starts_with(marker)) continue;
    std::string_view rest = trim(t.substr(marker.size()));
    if (!rest.empty() && rest.ends_with(':')) return;
    s.add(rest, std::nullopt);
    s.open_block(i);
    return;
  }
  if (t.starts_with("not ok ")) return tap_failure(s, lines, i, t);
  if (t.starts_with("--- FAIL: ")) {
    std::string_view rest = t.substr(10);
    auto words = words_of(rest);
    s.add(words.empty() ? rest : words.front(), std::nullopt);
    s.open_block(i);
    return;
  }
  // "test " is 5 bytes and " ... FAILED" is 11, hence 16. The 15 bytes of "test ... FAILED" match
  // both ends through a shared space, and the size check keeps the subtraction from wrapping.
  if (t.size() >= 16 && t.starts_with("test ") && t.ends_with(" ... FAILED")) {
    s.add(t.substr(5, t.size() - 16), std::nullopt);
    s.open_block(i);
    return;
  }
  constexpr std::string_view kPanicked = "' panicked at ";
  if (t.starts_with("thread '")) {
    std::string_view rest = t.substr(8);
    if (size_t at = rest.find(kPanicked); at != std::string_view::npos) {
      std::string_view name = rest.substr(0, at);
      std::optional<std::string> detail;
      if (i + 1 < lines.size()) detail = cut(lines[i + 1]);
      s.add(name, detail ? std::optional<std::string_view>(*detail) : std::nullopt);
      if (detail) {
        // If an earlier line already listed this test, add() did nothing, so the message goes into
        // the existing entry here, unless that has a detail already.
        for (auto& f : s.list)
          if (f.name == name) {
            if (f.detail.empty()) f.detail = *detail;
            break;
          }
      }
      return;
    }
  }
  if (looks_like_error(t) && !ignored_error_line(t)) {
    // For a failure at index 10, error lines at 11 to 13 qualify. The first one fills the detail
    // and closes the block.
    if (s.in_block && i - s.last < 4 && !s.list.empty() && s.list.back().detail.empty()) {
      s.list.back().detail = cut(t);
      s.in_block = false;
    }
  }
}

}  // namespace

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // A final line feed adds no empty line: "a\n" gives just "a".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string cut(std::string_view text) {
  text = trim(text);
  size_t i = 0;
  // Counts decoded characters, not bytes, so a multi-byte character is not split. The limit is
  // tested only while text remains, so exactly 200 characters come back unchanged.
  for (size_t chars = 0; i < text.size(); ++chars) {
    if (chars == kMaxChars) return std::string(text.substr(0, i)) + "\u2026";
    size_t n;
    unicode::decode(text, i, n);
    i += n;
  }
  return std::string(text);
}

std::optional<uint32_t> number(std::string_view text) {
  text = trim_start(text);
  size_t end = 0;
  uint64_t value = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[end] - '0');
    // Checking after each digit keeps `value` within 32 bits before the next multiplication, so
    // the 64-bit variable cannot overflow however long the digits run.
    if (value > UINT32_MAX) return std::nullopt;
    ++end;
  }
  if (end == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> count_in(std::string_view text, std::string_view word) {
  size_t at = text.find(word);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view before = text.substr(0, at);
  // For "ok. 3 passed" and " passed", `before` is "ok. 3", the last space or dot is at index 3,
  // and the piece is "3".
  size_t split = before.find_last_of(" .");
  std::string_view piece = split == std::string_view::npos ? before : before.substr(split + 1);
  if (piece.empty()) return std::nullopt;
  return number(piece);
}

// A case-sensitive substring search: "TypeError" matches through "Error", but a lower-case "error"
// needs its colon.
bool looks_like_error(std::string_view line) {
  static constexpr std::array<std::string_view, 9> kMarks{
      "Error", "error:", "AssertionError", "assertion failed", "FAILED", "FAIL ", "make: ***", "*** [", "panicked at"};
  for (std::string_view mark : kMarks)
    if (contains(line, mark)) return true;
  return false;
}

// The first branch whose test fits takes the line, even if it then finds no number to add.
TestsRan tests_ran(std::string_view output) {
  TestsRan ran;
  auto add = [&](uint32_t n) {
    ran.count += n;  // wraps, as a 32-bit sum does
    ran.seen = true;
  };
  for (std::string_view raw : lines(output)) {
    std::string_view t = trim(raw);
    if (t.starts_with("\u2139 tests ")) {
      // sizeof gives the literal's length in bytes, which the multi-byte sign makes longer than
      // its character count. An unreadable number adds 0 but still sets `seen`.
      add(number(t.substr(sizeof("\u2139 tests ") - 1)).value_or(0));
    } else if (t.starts_with("# tests ")) {
      add(number(t.substr(8)).value_or(0));
    } else if (t.starts_with("test result: ")) {
      std::string_view rest = t.substr(13);
      // Ignored tests are left out: "3 passed; 1 failed; 2 ignored" adds 4.
      if (auto passed = count_in(rest, " passed")) add(*passed + count_in(rest, " failed").value_or(0));
    } else if (t.starts_with("Tests:")) {
      // jest: "Tests:       1 failed, 4 passed, 5 total"
      std::string_view rest = t.substr(6);
      auto words = words_of(rest);
      std::optional<uint32_t> total;
      // Walks back from the word before the last. In the example above there are 6 words, so `k`
      // drops to 5 and words[4], "5", is read. Comparing before the decrement keeps an empty list
      // from being indexed.
      for (size_t k = words.size(); k-- > 1 && !total;) total = number(words[k - 1]);
      if (total && trim_end(rest).ends_with("total")) add(*total);
    } else if (t.starts_with("Tests ")) {
      // vitest: "Tests  1 failed | 3 passed (4)"
      std::string_view rest = t.substr(6);
      if (size_t open = rest.rfind('('); open != std::string_view::npos)
        if (auto n = number(rest.substr(open + 1))) add(*n);
    } else if (contains(t, "no tests ran") || contains(t, "collected 0 items") || t == "0 passing") {
      // Sets `seen` without adding, which keeps "ran no tests" apart from "no summary found".
      ran.seen = true;
    } else if (t.starts_with("? ") && contains(t, "[no test files]")) {
      ran.seen = true;
    } else if (t.starts_with("ok ") && contains(t, "\t")) {
      // Such a line stands for a whole go package, so the count grows by one per package, not per
      // test.
      add(1);
    }
  }
  return ran;
}

void push_with(std::vector<CheckFailure>& list, std::unordered_set<std::string>& names, std::string_view name_text,
               std::optional<std::string_view> detail) {
  std::string_view name = trim(name_text);
  if (size_t open = name.rfind(" ("); open != std::string_view::npos) {
    std::string_view before = trim(name.substr(0, open));
    std::string_view after = name.substr(open + 2);
    if (after.ends_with(')') && is_duration(after.substr(0, after.size() - 1)) && !before.empty()) name = before;
  }
  // Repeats are judged on the cut name, so two longer names alike in their first 200 characters
  // count as one. The first entry stays as it is.
  std::string kept = cut(name);
  if (kept.empty() || names.contains(kept)) return;
  names.insert(kept);
  list.push_back({std::move(kept), detail ? cut(*detail) : std::string()});
}

std::vector<CheckFailure> failures(std::string_view output) {
  std::vector<std::string_view> all = lines(output);
  // The rules compare "failures:" and the " ... FAILED" ending exactly, so trailing white space
  // has to go first.
  for (auto& line : all) line = trim_end(line);
  Search s;
  for (size_t i = 0; i < all.size() && s.list.size() < kMaxFailures; ++i) failure_line(s, all, i);
  if (s.list.empty()) {
    for (std::string_view line : all) {
      if (s.list.size() >= kMaxFailures) break;
      std::string_view t = trim(line);
      if (looks_like_error(t) && !ignored_error_line(t)) s.add(t, std::nullopt);
    }
  }
  // `s.list` is a member, not a local variable, so a plain return would copy it.
  return std::move(s.list);
}

}  // namespace quorbelin::checks::parse
