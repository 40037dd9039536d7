// Reading a project check's output: how many tests ran and which failed.
//
// The output is whatever the project's test tool printed (node's test runner, vitest, jest, pytest,
// cargo, go, make, ...), so it is read by line patterns, never by a grammar:
//
//   auto [seen, count] = parse::tests_ran(run.output);   // "ℹ tests 4", "test result: ...", "Tests: ... total"
//   auto failed = parse::failures(run.output);            // "FAILED x - y", "not ok 3 - z", "--- FAIL: T"
//
// Every function here is a pure text function: it cannot fail, and it costs one pass over the lines
// (the failure search stops once 40 failures are found). Names and details are at most 200
// characters and an ellipsis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "threads/messages.h"

namespace quorbelin::checks::parse {

using threads::messages::CheckFailure;

// What the summary lines of a run say: whether any was seen, and the tests they count (summed,
// wrapping at 32 bits). A run with no summary line has no test count at all.
struct TestsRan {
  bool seen = false;
  uint32_t count = 0;
  bool operator==(const TestsRan&) const = default;
};

// The failure search stops once this many are found.
inline constexpr size_t kMaxFailures = 40;
// Names and details are cut to this many characters (and "…").
inline constexpr size_t kMaxChars = 200;

TestsRan tests_ran(std::string_view output);

// The text's lines: split at line feeds, a carriage return before one dropped; a last line without
// a line feed counts, an empty text has none.
std::vector<std::string_view> lines(std::string_view text);

// The failing tests the output names, in the order found, each name once.
std::vector<CheckFailure> failures(std::string_view output);

// Appends a failure named `name` (trimmed, a trailing duration such as " (12ms)" dropped, cut)
// with `detail` cut, unless the name is empty or already in `names`.
void push_with(std::vector<CheckFailure>& list, std::unordered_set<std::string>& names, std::string_view name,
               std::optional<std::string_view> detail);

// Whether a line reads like an error: "Error", "error:", "FAILED", "make: ***", "panicked at", ...
bool looks_like_error(std::string_view line);

// The text trimmed and, beyond 200 characters, cut there with "…" appended.
std::string cut(std::string_view text);

// The run of ASCII digits after leading white space, as a 32-bit number; none when there are no
// digits or the number is too large.
std::optional<uint32_t> number(std::string_view text);

// The number just before the first `word` in `text` ("3" in "ok. 3 passed" for " passed").
std::optional<uint32_t> count_in(std::string_view text, std::string_view word);

}  // namespace quorbelin::checks::parse
