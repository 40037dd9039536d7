#include "usage/fetch/codex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "base/record.h"
#include "provider/testing.h"
#include "system/test_support.h"
#include "system/time.h"
#include "usage/fetch/antigravity.h"

namespace quorbelin::usage {
namespace {

using namespace std::chrono_literals;
using provider::types::AgentKind;
namespace stdfs = std::filesystem;

// A rate-limit line as Codex writes it, written at `timestamp`.
std::string report(std::string_view timestamp, std::string_view limits) {
  // Doubled braces are fmt's escape for literal ones. `limits` goes in verbatim, so a caller can
  // pass any JSON value there, and a timestamp that is no date.
  return fmt::format(R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","rate_limits":{}}}}})",
                     timestamp, limits);
}
// In the file's bytes a backslash stands before the closing quote of this rate_limits, so the
// search for the key with both its quotes misses it and the line is passed over without being
// parsed.
const std::string kMessage =
    R"({"timestamp":"2026-12-16T10:00:00Z","payload":{"type":"message","text":"what are \"rate_limits\"?"}})";

// A temporary CODEX_HOME whose session files get the modification times the test gives them.
struct CodexHome {
  // Declaration order matters: `home` is built from `host.dir`, and `saved` is constructed before
  // the constructor body overwrites CODEX_HOME.
  provider::testing::FakeHost host;
  system::testing::SavedEnv saved{"CODEX_HOME"};
  stdfs::path home = host.dir / "codex";
  CodexHome() {
    stdfs::create_directories(home);
    ::setenv("CODEX_HOME", home.c_str(), 1);
  }
  // The modification time is set after the write, which would otherwise reset it to now. A larger
  // `age_minutes` puts the file later in the order usage() tries them.
  stdfs::path session(std::string_view name, std::string_view text, int age_minutes) {
    auto path = home / "sessions/2026/12/16" / name;
    stdfs::create_directories(path.parent_path());
    system::testing::write_file(path, text);
    stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::minutes(age_minutes));
    return path;
  }
  Fetched fetch() { return codex::usage(types::base_record(AgentKind::Codex)); }
};

TEST(CodexUsage, ReportsBecomeWindows) {
  clock::testing::Manual time;
  const uint64_t now = clock::wall_ms();
  // The report is a minute old, which shows that "resets_in_seconds" counts from the report and
  // not from the check: 3600 seconds leave a reset 59 minutes after `now`.
  const std::string stamp = system::time::format_rfc3339_ms(now - 60'000);
  // Codex gives "resets_at" in whole seconds, so the expected value is this number times 1000,
  // without the milliseconds of `now`.
  const uint64_t future_s = now / 1000 + 7200;
  struct Case {
    std::string limits;
    std::vector<UsageWindow> windows;
    std::optional<std::string> plan;
  };
  // Lengths choose the labels: 300 minutes is "Session (5h)", 10080 is "Weekly", 1440 is "1-day".
  // JSON's 300.0 parses as a floating-point number, which is not accepted as a length. The last
  // case still succeeds, with no windows and no plan, because an object under "primary" is enough
  // to make the line a report.
  const Case cases[] = {
      {fmt::format(R"({{"primary":{{"used_percent":12.5,"window_minutes":300,"resets_at":{}}},)"
                   R"("secondary":{{"used_percent":30,"window_minutes":10080,"resets_in_seconds":3600}},"plan_type":"plus"}})",
                   future_s),
       {{"Session (5h)", 12.5, future_s * 1000}, {"Weekly", 30, now - 60'000 + 3'600'000}},
       "plus"},
      // A reset that has passed: the window started afresh.
      {R"({"primary":{"used_percent":80,"window_minutes":300,"resets_at":1000}})", {{"Session (5h)", 0, std::nullopt}}, {}},
      // A fractional length drops the window; no reset time keeps the percentage.
      {R"({"primary":{"used_percent":5,"window_minutes":300.0},"secondary":{"used_percent":9,"window_minutes":1440}})",
       {{"1-day", 9, std::nullopt}},
       {}},
      {R"({"primary":{"used_percent":"5","window_minutes":60},"plan_type":7})", {}, {}},
  };
  for (const auto& c : cases) {
    // A fresh home for each case keeps the previous case's session file out of the search.
    CodexHome codex;
    codex.session("a.jsonl", report(stamp, c.limits) + "\n", 1);
    auto got = codex.fetch();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->windows, c.windows) << c.limits;
    EXPECT_EQ(got->plan, c.plan) << c.limits;
    EXPECT_EQ(got->updated_at, now - 60'000);
  }
}

TEST(CodexUsage, NewestFileWithAReportAmongTheThirtyNewest) {
  CodexHome codex;
  ::unsetenv("CODEX_HOME");
  ::unsetenv("HOME");
  // With both variables gone there is no folder to look in, which is told apart from a home that
  // exists but holds no sessions.
  EXPECT_EQ(codex.fetch().error().message, "Codex home not found");
  ::setenv("CODEX_HOME", codex.home.c_str(), 1);
  EXPECT_EQ(codex.fetch().error().message, "No usage reported yet — send a Codex message first") << "no sessions folder";

  auto line = [](int percent) {
    return report("2026-12-16T10:00:00Z", fmt::format(R"({{"primary":{{"used_percent":{},"window_minutes":60}}}})", percent));
  };
  // Tried by age, the order is empty (5), newest (10), newer (50): the first two give no report,
  // so the 2 percent of the third is the answer and old.jsonl is not reached.
  codex.session("old.jsonl", line(1) + "\n", 100);
  codex.session("newer.jsonl", line(2) + "\n" + kMessage + "\n", 50);
  codex.session("newest.jsonl", kMessage + "\n", 10);
  codex.session("empty.jsonl", "", 5);
  EXPECT_EQ(codex.fetch()->windows.at(0).used_percent, 2) << "the newest file without a report falls back";

  // The thirty files aged 0 to 29 minutes fill the limit, so the report in the 31-minute file is
  // cut off before any file is opened. Constructing this home also points CODEX_HOME away from the
  // first one.
  CodexHome many;
  many.session("31st.jsonl", line(3) + "\n", 31);
  for (int i = 0; i < 30; ++i) many.session(fmt::format("s{}.jsonl", i), kMessage + "\n", i);
  EXPECT_EQ(many.fetch().error().message, "No usage reported yet — send a Codex message first");
}

TEST(CodexLatestLimits, BackwardScanFindsWholeLines) {
  system::testing::TempDir dir;
  const std::string found = report("2026-12-16T10:00:00Z", R"({"primary":{"used_percent":1,"window_minutes":60}})");
  const std::string other = report("2026-12-16T09:00:00Z", R"({"primary":{"used_percent":9,"window_minutes":60}})");
  // `expect_found` false means the last candidate must be refused and the scan must go on back to
  // `other`; in no case here may the result be empty.
  struct Case {
    std::string name;
    std::string text;
    bool expect_found;
  };
  // Longer than the 262,144-byte default chunk, so a line of it cannot fit in one read.
  const std::string filler(300'000, 'x');
  // The refused lines each fail a different test of report_line(): 0xff occurs in no valid UTF-8,
  // a second value makes the line more than one JSON text, and "yesterday" is no RFC 3339 time.
  // With CRLF the carriage return stays on the line, where JSON counts it as whitespace.
  const Case cases[] = {
      {"last line", other + "\n" + found + "\n", true},
      {"no newline at the end", other + "\n" + found, true},
      {"quoted key in a message after it", found + "\n" + kMessage + "\n", true},
      // The first chunk read from the end begins 9 bytes before the report's end.
      {"straddles a chunk", other + "\n" + found + "\n" + std::string(262'134, 'y'), true},
      {"crlf", other + "\r\n" + found + "\r\n", true},
      {"invalid utf-8", other + "\n" + found.substr(0, 20) + "\xff" + found.substr(20) + "\n", false},
      {"two values on a line", other + "\n" + found + " {}\n", false},
      {"bad timestamp", other + "\n" + report("yesterday", R"({"primary":{}})") + "\n", false},
      {"messages after it, over several chunks", other + "\n" + kMessage + "\n" + filler + "\n" + filler, false},
  };
  for (const auto& c : cases) {
    auto path = dir / "f.jsonl";
    system::testing::write_file(path, c.text);
    auto line = codex::latest_limits(path);
    ASSERT_TRUE(line) << c.name;
    // Both sides go through the parser and the writer, so values are compared and not the bytes of
    // the line.
    EXPECT_EQ(json::write(*line), json::write(*json::parse(c.expect_found ? found : other))) << c.name;
  }
  EXPECT_EQ(codex::latest_limits(dir / "missing.jsonl"), std::nullopt);
  system::testing::write_file(dir / "none.jsonl", kMessage + "\n" + filler);
  EXPECT_EQ(codex::latest_limits(dir / "none.jsonl"), std::nullopt);
}

// A session file in memory, read through the scan's own entry; it counts what was read.
struct MemoryFile {
  // `reads` and `bytes` add up over all scans of one object, so they describe a single scan only
  // where the object is scanned once. A read that covers the byte at `failing_at` fails, and is
  // counted all the same.
  std::string text;
  size_t reads = 0, bytes = 0;
  std::optional<uint64_t> failing_at;
  std::optional<Json> scan(uint64_t chunk) {
    return codex::latest_limits(text.size(), [this](uint64_t offset, std::span<char> into) {
      // The scan may not ask for bytes past the end, whatever the chunk size.
      EXPECT_LE(offset + into.size(), text.size());
      ++reads;
      bytes += into.size();
      if (failing_at && offset <= *failing_at && *failing_at < offset + into.size()) return false;
      memcpy(into.data(), text.data() + offset, into.size());
      return true;
    }, chunk);
  }
};

TEST(CodexLatestLimits, EveryChunkSizeFindsTheSameLine) {
  auto line = [](int percent) {
    return report("2026-12-16T10:00:00Z", fmt::format(R"({{"primary":{{"used_percent":{},"window_minutes":60}}}})", percent));
  };
  // The key three times over, in a line that is no report.
  const std::string thrice = R"({"payload":{"type":"note","rate_limits":{"secondary":{}},"text":"rate_limits","k":"rate_limits"}})";
  // A JSON parser would read this escape as the underscore and see the same key, but the search
  // compares raw bytes, so the line is not found. "rate_limits" is 11 characters long, the length
  // replaced.
  std::string escaped = report("2026-12-16T10:00:00Z", R"({"primary":{}})");
  escaped.replace(escaped.find("rate_limits"), 11, R"(rate\u005flimits)");
  struct Case {
    std::string name;
    std::string text;
    std::optional<int> percent;
  };
  // The 70 bytes kept of the truncated line end before its key, so it is no candidate at all. The
  // lines with three keys are candidates but lack "primary"; after refusing one, the scan must
  // move before the whole line.
  const Case cases[] = {
      {"the last of several", line(1) + "\n" + line(2) + "\n" + line(3) + "\n", 3},
      {"a truncated final line", line(1) + "\n" + line(2) + "\n" + line(3).substr(0, 70), 2},
      {"lines holding the key after it", "\n" + line(4) + "\r\n" + thrice + "\n" + thrice + "\n\n", 4},
      {"the only line, without a newline", line(5), 5},
      {"a key written with an escape is not the key", escaped, {}},
      {"no report", kMessage + "\n" + thrice + "\n" + std::string(50, 'x'), {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    // An empty text still gets one scan, with a chunk of one byte. For the others the largest
    // chunk is one byte more than the file.
    MemoryFile file{c.text};
    // Chunk sizes from one byte to the whole file put every boundary inside the key, inside the
    // line and at its newline.
    for (uint64_t chunk = 1; chunk <= c.text.size() + 1; ++chunk) {
      auto found = file.scan(chunk);
      ASSERT_EQ(found.has_value(), c.percent.has_value()) << c.name << ", chunk " << chunk;
      if (found) {
        EXPECT_EQ(found->at("payload").at("rate_limits").at("primary").at("used_percent"), *c.percent)
            << c.name << ", chunk " << chunk;
      }
    }
  }
}

TEST(CodexLatestLimits, ReadsOnlyWhatItNeeds) {
  const std::string found = report("2026-12-16T10:00:00Z", R"({"primary":{"used_percent":1,"window_minutes":60}})");
  const std::string messages(4 * codex::kChunk, 'm');

  // A report 10 KB before the end of a large file: one chunk from the end, nothing else.
  MemoryFile near{messages + "\n" + found + "\n" + std::string(10'000, 'm')};
  EXPECT_TRUE(near.scan(codex::kChunk));
  EXPECT_EQ(near.reads, 1u);
  EXPECT_EQ(near.bytes, codex::kChunk);

  // A file without a report is read once, in one pass.
  MemoryFile none{messages + "\n" + kMessage + "\n" + messages};
  EXPECT_FALSE(none.scan(codex::kChunk));
  EXPECT_EQ(none.bytes, none.text.size());

  // A failed read ends the scan with nothing.
  MemoryFile failing{found + "\n" + messages};
  failing.failing_at = 10;
  EXPECT_FALSE(failing.scan(codex::kChunk));
}

// ---- Antigravity ---------------------------------------------------------------------------------

TEST(AntigravityUsage, AnswersBecomeWindowsOrSentences) {
  // `want` holds windows when the answer must succeed and the failure's message when it must not.
  struct Case {
    std::string out, err;
    std::variant<std::vector<UsageWindow>, std::string> want;
  };
  // An unfinished JSON text: each case that uses it closes the array and the three objects with
  // "]}}}".
  const std::string ok = R"({"status":"SUCCESS","command":{"data":{"groups":[)";
  // Used percent is what remains taken from 100, so 0.25 gives 75, and 1.5 and -0.5 are held to 0
  // and 100. A fraction that is text counts as nothing used, and a group without buckets adds no
  // window. Without a usable answer the last line of the error output becomes the message, even a
  // blank one; with no error output the general sentence does.
  const Case cases[] = {
      {ok + R"({"name":"A","buckets":[{"window":"B","remaining_fraction":0.25}]}]}}})", "",
       std::vector<UsageWindow>{{"A · B", 75, std::nullopt}}},
      {ok + R"({"name":"G","buckets":[{"window":"w","remaining_fraction":1.5,"reset_time":"2030-01-01T00:00:00Z"},)"
            R"({"window":7,"remaining_fraction":-0.5},{"remaining_fraction":"x"}]},{"name":"none"}]}}})",
       "", std::vector<UsageWindow>{{"G · w", 0, 1893456000000}, {"G · ", 100, std::nullopt}, {"G · ", 0, std::nullopt}}},
      {R"({"status":"SUCCESS"})", "", std::vector<UsageWindow>{}},
      {R"({"status":"ERROR","error":"quota service down"})", "", "quota service down"},
      {R"({"status":"ERROR","error":""})", "", ""},
      {R"({"status":"success"})", "", "Usage could not be read"},
      {"", "first\nsecond\r\n", "second"},
      {"not json", "one\n\n", ""},
      {"", "", "Usage could not be read"},
  };
  for (const auto& c : cases) {
    auto got = antigravity::from_answer(types::base_record(AgentKind::Antigravity), c.out, c.err, 5);
    if (auto* windows = std::get_if<std::vector<UsageWindow>>(&c.want)) {
      ASSERT_TRUE(got) << c.out;
      EXPECT_EQ(got->windows, *windows) << c.out;
      EXPECT_EQ(got->updated_at, 5u);
      EXPECT_EQ(got->plan, std::nullopt);
    } else {
      ASSERT_FALSE(got) << c.out;
      EXPECT_EQ(got.error(), UsageFailure{std::get<std::string>(c.want)}) << c.out;
    }
  }
}

TEST(AntigravityUsage, RunsTheCliAndStopsItOnceItAnswered) {
  provider::testing::FakeHost host;
  auto fetch = [] { return antigravity::usage(types::base_record(AgentKind::Antigravity)); };
  EXPECT_EQ(fetch().error().message, "Antigravity CLI is not installed");

  auto args = host.dir / "args";
  // The program records each argument followed by "|", prints a complete answer, then stays alive
  // for a minute with its output still open. `exec` puts sleep in the shell's own process, so
  // stopping that process leaves no child behind.
  host.program(host.search / "agy", "printf '%s|' \"$@\" > " + args.native() +
                                        "\necho '{\"status\":\"SUCCESS\",\"command\":{\"data\":{\"groups\":[]}}}'"
                                        "\nexec /bin/sleep 60");
  auto started = std::chrono::steady_clock::now();
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().message;
  // Waiting for the program to end would take 60 seconds, so finishing within 9 shows that the
  // answer itself ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s) << "answered without waiting for the CLI to end";
  EXPECT_EQ(system::testing::read_file(args), "-p|/usage|--output-format|json|");

  // With nothing on standard output, the last line of the error output is the message, not the
  // first.
  host.program(host.search / "agy", "echo 'warming up' >&2; echo 'not signed in' >&2; exit 1");
  EXPECT_EQ(fetch().error().message, "not signed in");
}

}  // namespace
}  // namespace quorbelin::usage
