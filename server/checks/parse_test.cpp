// Reading test counts and failures out of real runners' output (captured once into testdata/) and
// out of the lines whose shapes the readers are built around.
#include "checks/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorbelin::checks::parse {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads in binary mode, so line endings reach the readers as they are stored.
// QUORBELIN_TEST_SOURCE must be set to the source root, because a std::string cannot be built from
// the null pointer getenv otherwise returns.
std::string fixture(std::string_view name) {
  std::ifstream in(std::string(std::getenv("QUORBELIN_TEST_SOURCE")) + "/server/checks/testdata/" + std::string(name),
                   std::ios::binary);
  // A file that does not open is reported by name, and the test goes on with empty text.
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The default empty detail equals what push_with stores for a failure without one, so cases can
// leave it out.
CheckFailure F(std::string name, std::string detail = "") { return {std::move(name), std::move(detail)}; }

// An expected `{}` means no summary was seen, which differs from `{true, 0}`, a summary that
// counts no tests. In the wrapping case 4294967295 + 2 is 4294967297, which leaves 1 after taking
// off 2^32.
TEST(TestsRan, ReadsTheSummaryLineOfEachRunner) {
  struct Case {
    std::string_view output;
    TestsRan ran;
  } cases[] = {
      {"\u2139 tests 7\n\u2139 pass 7", {true, 7}},
      {"# tests 3\n# pass 2", {true, 3}},
      {"test result: FAILED. 3 passed; 1 failed; 0 ignored", {true, 4}},
      {"test result: ok.", {}},
      {"test result: ok. 2 passed; 0 failed\ntest result: ok. 1 passed; 0 failed", {true, 3}},
      {"Tests:       1 failed, 4 passed, 5 total", {true, 5}},
      // Without "total" the line says nothing, and no later rule looks at it either.
      {"Tests:       1 failed, 4 passed, collected 0 items", {}},
      {" Tests  1 failed | 3 passed (4)", {true, 4}},
      {"  Tests  no count here", {}},
      {"collected 0 items", {true, 0}},
      {"no tests ran in 0.01s", {true, 0}},
      {"0 passing", {true, 0}},
      {"  0 passing (2ms)", {}},
      {"ok  \texample/pkg\t0.01s", {true, 1}},
      {"?   \texample/pkg\t[no test files]", {true, 0}},
      {"ok without a tab", {}},
      {"", {}},
      {"# tests 4294967295\n# tests 2", {true, 1}},  // the sum wraps at 32 bits
      {"# tests 4294967296", {true, 0}},             // too large to read: counted as 0
  };
  // The cases share one loop, so the input is printed to show which one failed.
  for (const auto& c : cases) EXPECT_EQ(tests_ran(c.output), c.ran) << c.output;
}

// Each case compares the full list, so order, details and the absence of extra entries are checked
// together. Where "t::a" appears both in a "FAILED" line and in the "failures:" list, the later
// mention is a repeat and the detail "boom" survives. "counts (5 tests)" keeps its parentheses
// because they hold no duration.
TEST(Failures, FollowTheLineRules) {
  struct Case {
    std::string_view output;
    std::vector<CheckFailure> failures;
  } cases[] = {
      {"FAILED tests/test_x.py::test_add - assert 1 == 2", {F("tests/test_x.py::test_add", "assert 1 == 2")}},
      {"FAIL  src/app.test.ts\n  \u25cf adds\n\n    Error: expected 1", {F("src/app.test.ts", "Error: expected 1")}},
      // An error line four lines after the failure is not its detail.
      {"FAIL  src/app.test.ts\na\nb\nc\nError: late", {F("src/app.test.ts")}},
      // A suite heading ends with a colon and names no test.
      {"FAIL src/suite.test.ts:\nFAIL  src/a.test.ts", {F("src/a.test.ts")}},
      {"\u2717 adds (12ms)\n\u00d7 subtracts (1.5 s)\n\u2716 counts (5 tests)",
       {F("adds"), F("subtracts"), F("counts (5 tests)")}},
      {"not ok 3 - parses input # TODO later", {}},
      {"not ok 3 - parses input # skip for now", {}},
      {"not ok 4 - parses input # flaky", {F("parses input # flaky")}},
      {"not ok 5 - adds\n  ---\n  name: 'AssertionError'\n  error: 'Expected 1'\n  ...",
       {F("adds", "AssertionError: Expected 1")}},
      {"not ok 5 - adds\n  ---\n  name: 'AssertionError'\n  error: 'AssertionError: Expected 1'\n  ...",
       {F("adds", "AssertionError: Expected 1")}},
      {"not ok 6 - block\n  ---\n  error: |-\n    first line\n  ...", {F("block", "first line")}},
      {"not ok 7 - no block\n  name: 'not read'", {F("no block")}},
      {"--- FAIL: TestAdd (0.00s)\n    add_test.go:9: got 3", {F("TestAdd")}},
      {"thread 'tests::adds' panicked at src/lib.rs:10:5:\nassertion failed: 1 == 2",
       {F("tests::adds", "assertion failed: 1 == 2")}},
      {"test tests::adds ... FAILED\nunrelated\nthread 'tests::adds' panicked at src/lib.rs:10:5:\nleft != right",
       {F("tests::adds", "left != right")}},
      {"FAILED t::a - boom\nfailures:\n    t::a\n    t::b\n\ntest result: FAILED. 0 passed; 2 failed",
       {F("t::a", "boom"), F("t::b")}},
      {"failures:\n\n---- t::a stdout ----", {}},
      {"failures:\n---- t::a stdout ----\n---- t::b ----\ntest result: FAILED.", {F("t::a stdout"), F("t::b")}},
      // Nothing matched the main pass: error lines stand in, but not the ones that only say it failed.
      {"Error: cannot find module 'x'\nnpm ERR! code ELIFECYCLE", {F("Error: cannot find module 'x'")}},
      {"npm ERR! code ELIFECYCLE", {}},
      {"error: test failed, to rerun pass `--lib`", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(failures(c.output), c.failures) << c.output;
}

TEST(Failures, CutLongNamesAndStopAtForty) {
  std::string long_name(300, 'x');
  // The 300-character name passes through cut(), which keeps 200 characters and adds the ellipsis.
  auto found = failures("FAILED " + long_name);
  // This has to stop the test on a mismatch, since the next line reads found[0], which an empty
  // result does not have.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, std::string(200, 'x') + "\u2026");

  std::string many;
  // The number makes each name different; equal names would be merged into one entry and the limit
  // would not be reached.
  for (int i = 0; i < 100; ++i) many += "--- FAIL: Test" + std::to_string(i) + "\n";
  EXPECT_EQ(failures(many).size(), kMaxFailures);
}

TEST(SmallReaders, CutNumberAndCount) {
  EXPECT_EQ(cut("  \u00e9t\u00e9  "), "\u00e9t\u00e9");
  // Exactly at the limit there is nothing to drop, so no ellipsis appears.
  EXPECT_EQ(cut(std::string(200, 'a')), std::string(200, 'a'));
  // The input has 100 + 101 + 1 = 202 characters. The cut at 200 drops the last "b" and the
  // accented letter.
  EXPECT_EQ(cut(std::string(100, 'a') + std::string(101, 'b') + "\u00e9"),
            std::string(100, 'a') + std::string(100, 'b') + "\u2026");
  EXPECT_EQ(number("  42 passed"), 42u);
  // Only white space may come before the digits, so a leading letter gives no number.
  EXPECT_EQ(number("x42"), std::nullopt);
  // The largest 32-bit value is still read; one more, on the next line, gives none instead of
  // wrapping to 0.
  EXPECT_EQ(number("4294967295"), 4294967295u);
  EXPECT_EQ(number("4294967296"), std::nullopt);
  EXPECT_EQ(count_in("ok. 3 passed; 0 failed", " passed"), 3u);
  // A zero that is present is returned as 0, distinct from the empty result when the word or its
  // number is absent.
  EXPECT_EQ(count_in("ok. 3 passed; 0 failed", " failed"), 0u);
  // The text before " passed" is "ok.", and nothing follows its last dot, so there is no piece to
  // read.
  EXPECT_EQ(count_in("ok. passed", " passed"), std::nullopt);
  EXPECT_EQ(count_in("nothing", " passed"), std::nullopt);
  EXPECT_TRUE(looks_like_error("make: *** [Makefile:2: check] Error 1"));
  EXPECT_FALSE(looks_like_error("error without a colon"));
}

// Runs both readers over the same stored output. A failure can stand beside a count of 0, as for
// go, because "--- FAIL:" lines add nothing to the count. The vitest name keeps its "7ms" because
// push_with drops a duration only in parentheses. The make entries come from the fallback, which
// uses the error lines themselves as names.
TEST(Fixtures, ReadRealRunnersOutput) {
  struct Case {
    std::string_view file;
    TestsRan ran;
    std::vector<CheckFailure> failures;
  } cases[] = {
      {"node-test.txt",
       {true, 3},
       {F("subtracts numbers", "AssertionError: Expected values to be strictly equal:")}},
      {"pytest-failed.txt", {}, {F("tests/test_math.py::test_sub", "assert (3 - 1) == 1")}},
      {"pytest-none.txt", {true, 0}, {}},
      // Rust now names the thread's id after its name ("'tests::panics' (371) panicked at"), which
      // the panic rule does not read: the failures come from the "... FAILED" lines, without detail.
      {"cargo-test.txt", {true, 3}, {F("tests::adds_wrongly"), F("tests::panics")}},
      {"go-test.txt", {true, 0}, {F("TestAddWrongly")}},
      {"jest.txt", {true, 2}, {F("src/math.test.js")}},
      {"vitest.txt",
       {true, 2},
       {F("subtracts numbers 7ms"),
        F("src/math.vitest.test.mjs > subtracts numbers", "AssertionError: expected 2 to be 1 // Object.is equality")}},
      {"make-check.txt",
       {},
       {F("cc1: fatal error: missing.c: No such file or directory"), F("make: *** [Makefile:2: check] Error 1")}},
  };
  for (const auto& c : cases) {
    std::string output = fixture(c.file);
    EXPECT_EQ(tests_ran(output), c.ran) << c.file;
    // Compares whole lists, so a new or changed pattern that picks up an extra line in a stored
    // output fails here.
    EXPECT_EQ(failures(output), c.failures) << c.file;
  }
}

}  // namespace
}  // namespace quorbelin::checks::parse
