// Post-turn checks: which replies get a run by themselves, one run per reply, and the records a run
// leaves, driven through real commands in real project folders.
#include "checks/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "persistence/store.h"
#include "persistence/test_support.h"
#include "system/process.h"
#include "system/test_env.h"

namespace quorbelin::checks::ops {
namespace {

using namespace std::chrono_literals;
using persistence::testing::msg;
using system::testing::TempDir;
using system::testing::write_file;
using threads::messages::CheckFailure;
using threads::messages::CheckStatus;
using ::testing::HasSubstr;
using ::testing::Not;

}  // namespace
}  // namespace quorbelin::checks::ops

namespace quorbelin::threads::messages {
// GoogleTest finds this printer through argument-dependent lookup, so it has to stand in the
// namespace of CheckFailure. Failed comparisons then show the name and detail.
void PrintTo(const CheckFailure& f, std::ostream* os) { *os << "{\"" << f.name << "\", \"" << f.detail << "\"}"; }
}  // namespace quorbelin::threads::messages

namespace quorbelin::checks::ops {
namespace {

std::unique_ptr<persistence::Store> open_store(const TempDir& dir) {
  auto store = persistence::Store::open(dir.path());
  // ASSERT macros return void and cannot be used in a function that returns a value, so a failure
  // to open is recorded with EXPECT and a null pointer is returned.
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
  return store ? std::move(*store) : nullptr;
}

// Starts from one case that qualifies and varies the status, the thread or the message, so that
// each other row fails for a single reason.
TEST(WorthChecking, OnlyACompletedProjectReplyThatTouchedFiles) {
  TempDir dir;
  auto store = open_store(dir);
  // Builds a thread with two messages: "<id>-reply", which touched a file, and "<id>-quiet", which
  // touched none. The cases below choose between them by suffix.
  auto thread = [](std::string id, std::optional<std::string> project, bool child) {
    threads::types::Thread t;
    t.id = std::move(id);
    t.project_id = std::move(project);
    // An empty parent is enough, since the rule asks only whether a parent is present.
    if (child) t.parent = threads::types::ThreadParent{};
    auto reply = msg(t.id + "-reply");
    reply.role = threads::messages::Role::Assistant;
    reply.files = {"src/a.ts"};
    t.messages.emplace_back(std::move(reply));
    t.messages.emplace_back(msg(t.id + "-quiet"));
    return t;
  };
  ASSERT_TRUE(store->insert_threads({thread("project", "p1", false), thread("chat", std::nullopt, false),
                                     thread("child", "p1", true)}));
  struct Case {
    std::string_view what, thread, message;
    // This is the status handed to the call. The stored messages stay the same in each row, so the
    // argument alone separates complete, failed and cancelled replies.
    MessageStatus status;
    bool worth;
  } cases[] = {
      {"a completed reply with files", "project", "reply", MessageStatus::Complete, true},
      {"an error", "project", "reply", MessageStatus::Error, false},
      {"cancelled", "project", "reply", MessageStatus::Cancelled, false},
      {"no project", "chat", "reply", MessageStatus::Complete, false},
      {"a subagent's thread", "child", "reply", MessageStatus::Complete, false},
      {"no files", "project", "quiet", MessageStatus::Complete, false},
      {"an unknown message", "project", "other", MessageStatus::Complete, false},
      {"an unknown thread", "nobody", "reply", MessageStatus::Complete, false},
  };
  // The message id is joined from thread and suffix: "chat" and "reply" give "chat-reply", a
  // message that exists and has files, so only the missing project can refuse it.
  for (const auto& c : cases)
    EXPECT_EQ(worth_checking(*store, c.thread, std::string(c.thread) + "-" + std::string(c.message), c.status), c.worth)
        << c.what;
  EXPECT_EQ(project_of(*store, "project"), "p1");
  // This thread exists without a project, while the next one does not exist at all; both have to
  // come out as plain none.
  EXPECT_EQ(project_of(*store, "chat"), std::nullopt);
  EXPECT_EQ(project_of(*store, "nobody"), std::nullopt);
}

TEST(Enabled, TheProjectsOwnEntryWinsOverAfterEveryTask) {
  TempDir dir;
  auto store = open_store(dir);
  struct Case {
    std::map<std::string, bool> projects;
    bool after_every_task, on;
  } cases[] = {
      {{}, false, false},  // the defaults: nothing runs by itself
      {{}, true, true},
      {{{"p1", false}}, true, false},
      {{{"p1", true}}, false, true},
      {{{"p2", true}}, false, false},
  };
  // One store serves all rows. Each update replaces the whole project map, so an entry from an
  // earlier row cannot decide a later one.
  for (const auto& c : cases) {
    ASSERT_TRUE(store->update_settings([&](settings::Settings& s) {
      s.checks.projects = c.projects;
      s.checks.after_every_task = c.after_every_task;
    }));
    // Only "p1" is asked about, so the row with an entry for "p2" shows that another project's
    // entry is ignored and the general switch decides.
    EXPECT_EQ(enabled(*store, "p1"), c.on) << c.after_every_task;
  }
}

// Follows one id through a refusal, two moves and its release; the second id shows that claims on
// different replies do not block each other.
TEST(Claims, OneRunPerReplyUntilItsClaimIsDropped) {
  auto first = claim("m1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(claim("m1"));
  auto other = claim("m2");
  EXPECT_TRUE(other);
  // The move hands over ownership without touching the shared list, so "m1" stays taken
  // throughout.
  Claim moved = std::move(*first);
  first.reset();  // a moved-from claim frees nothing
  EXPECT_FALSE(claim("m1"));
  { Claim gone = std::move(moved); }
  // The claim moved into the inner block was destroyed at its closing brace, which freed the id
  // for this new claim.
  EXPECT_TRUE(claim("m1"));
}

// The engine as a run meets it: one project whose folder is a temporary folder, the records kept.
struct Recorder : CheckEngine {
  TempDir folder;
  // Setting this to nullopt plays a thread without a project; any id other than "p1" plays a
  // project missing from the settings.
  std::optional<std::string> project = "p1";
  settings::Settings stored;
  std::vector<TurnChecks> records;

  std::optional<std::string> project_of(std::string_view) override { return project; }
  Result<std::filesystem::path> project_root(std::string_view id) override {
    if (id != "p1") return fail("unknown project " + std::string(id));
    return folder.path();
  }
  settings::Settings settings() override { return stored; }
  // The default is full access with no changed files, so an automatic run is not held back unless
  // a test replaces it.
  Reply reply;
  Reply reply_of(std::string_view, std::string_view) override { return reply; }
  void publish(std::string_view thread, std::string_view message, TurnChecks checks) override {
    EXPECT_EQ(thread, "t1");
    EXPECT_EQ(message, "m1");
    // Records are kept in the order of publishing, so index 0 is the first one a run published and
    // index 1 the one that followed.
    records.push_back(std::move(checks));
  }
  // A Makefile whose check target runs `script`.
  void check_script(std::string_view script) {
    write_file(folder / "check.sh", script);
    // .SILENT stops make from echoing the recipe, so the output begins with what the script
    // prints. The recipe stands on the third line, which is the "Makefile:3" that the expected
    // make errors name.
    write_file(folder / "Makefile", ".SILENT:\ncheck:\n\tsh ./check.sh\n");
  }
  void run(bool person_asked, Limits limits = {.limit = 30s, .poll = 10ms}) {
    check_turn(*this, "t1", "m1", person_asked, limits);
  }
};

// GoogleTest builds a new fixture object for each test, so records, settings and the project
// folder do not carry over.
struct CheckTurn : ::testing::Test {
  Recorder engine;
  // Run from `make test`, the tests would hand make's own variables to the project's make, which
  // then prints the folders it enters around the output the tests compare.
  system::testing::SavedEnv saved{"QUORBELIN_LOGIN_ENV", "MAKEFLAGS", "MAKELEVEL", "MFLAGS"};
  void SetUp() override {
    for (const char* name : {"MAKEFLAGS", "MAKELEVEL", "MFLAGS"}) ::unsetenv(name);
    ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
    // Switches the checks on through the project's own entry, so a run that was not asked for gets
    // past the switch.
    engine.stored.checks.projects["p1"] = true;
  }
};

TEST_F(CheckTurn, ARunPublishesRunningThenHowItEnded) {
  // The "# tests 2" line is what the parser takes the count from; the first line is ordinary
  // output that has to be stored as well.
  engine.check_script("echo all good; echo '# tests 2'");
  engine.run(false);
  ASSERT_EQ(engine.records.size(), 2u);
  const TurnChecks& running = engine.records[0];
  EXPECT_EQ(running.status, CheckStatus::Running);
  EXPECT_EQ(running.command, "make check");
  EXPECT_EQ(running.duration_ms, 0u);
  EXPECT_EQ(running.output, std::nullopt);
  EXPECT_TRUE(running.enabled);
  EXPECT_GT(running.at, 0u);
  const TurnChecks& done = engine.records[1];
  EXPECT_EQ(done.status, CheckStatus::Passed);
  EXPECT_EQ(done.tests, 2u);
  // The line feed of the last echo is missing because stored output is trimmed at its end.
  EXPECT_EQ(done.output, "all good\n# tests 2");
  EXPECT_EQ(done.note, std::nullopt);
  // Both records carry the time taken at the start of check_turn, so the final one does not show
  // when the run ended.
  EXPECT_EQ(done.at, running.at);
  EXPECT_EQ(done.command, running.command);
}

TEST_F(CheckTurn, OutcomesOfRealCommands) {
  struct Case {
    std::string_view script;
    CheckStatus status;
    // None means that no count was recognised, while 0 means that the output reported zero tests.
    // With a zero exit the first passes and the second is NotRun.
    std::optional<uint32_t> tests;
    std::vector<CheckFailure> failures;
    std::optional<std::string> note;
  } cases[] = {
      {"echo ok", CheckStatus::Passed, std::nullopt, {}, std::nullopt},
      {"echo 'collected 0 items'", CheckStatus::NotRun, 0u, {},
       "It exited zero without running any tests, so nothing was checked."},
      {"echo 'FAILED t.py::test_a - assert 1 == 2'; echo '1 failed'; exit 1", CheckStatus::Failed, std::nullopt,
       {{"t.py::test_a", "assert 1 == 2"}}, std::nullopt},
      // Nothing names a test: the lines that read like errors stand in.
      {"echo 'collected 0 items'; exit 1", CheckStatus::Failed, 0u, {{"make: *** [Makefile:3: check] Error 1", ""}},
       std::nullopt},
      {"kill -9 $$", CheckStatus::Failed, std::nullopt, {{"make: *** [Makefile:3: check] Killed", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    engine.records.clear();
    engine.check_script(c.script);
    // Asked for by the person, so neither the switch nor the approval rule can stop a row, and
    // each one gives a running and a final record.
    engine.run(true);
    ASSERT_EQ(engine.records.size(), 2u) << c.script;
    const TurnChecks& done = engine.records[1];
    EXPECT_EQ(done.status, c.status) << c.script;
    EXPECT_EQ(done.tests, c.tests) << c.script;
    EXPECT_EQ(done.failures, c.failures) << c.script;
    EXPECT_EQ(done.note, c.note) << c.script;
  }
}

TEST_F(CheckTurn, ACommandPastItsLimitIsTimedOutWithTheFixedNote) {
  engine.check_script("echo started; sleep 30");
  // Long enough for make and the shell to start and print on a loaded machine.
  engine.run(false, {.limit = 2s, .poll = 10ms});
  ASSERT_EQ(engine.records.size(), 2u);
  const TurnChecks& done = engine.records[1];
  EXPECT_EQ(done.status, CheckStatus::TimedOut);
  // The note names five minutes although this limit is two seconds, because the text is a constant
  // that does not look at the limit.
  EXPECT_EQ(done.note,
            "It was still running after 5 minutes, so it was stopped, and whether it would have passed is unknown.");
  EXPECT_TRUE(done.failures.empty());
  // Stored output is trimmed at its end, so the line feed after "started" shows that more text
  // follows it; what that text says is left open.
  EXPECT_THAT(done.output, ::testing::Optional(::testing::StartsWith("started\n")));
  EXPECT_GE(done.duration_ms, 2000u);
}

TEST_F(CheckTurn, TheSwitchDecidesOnlyRunsThatStartedThemselves) {
  engine.check_script("echo ok");
  // The project's own entry is off while the general switch is on, so an empty result proves that
  // the entry wins.
  engine.stored.checks.projects["p1"] = false;
  engine.stored.checks.after_every_task = true;
  engine.run(false);
  EXPECT_TRUE(engine.records.empty()) << "checks switched off for the project";
  engine.run(true);
  ASSERT_EQ(engine.records.size(), 2u);
  // The run happens anyway, but both records keep the switch as it stood, so `enabled` tells
  // nothing about whether a run took place.
  EXPECT_FALSE(engine.records[0].enabled);
  EXPECT_FALSE(engine.records[1].enabled);
  EXPECT_EQ(engine.records[1].status, CheckStatus::Passed);
}

// An agent that may not run commands without the person's word must not get one run by editing the
// file that defines the check command: the run after its turn leaves that command out and says why,
// and the person's own request runs it.
TEST_F(CheckTurn, AnAutomaticRunSkipsACheckCommandTheTurnRedefinedUnlessCommandsRunFreely) {
  using threads::types::AccessMode;
  // The recipe leaves a file behind, which shows whether the command really ran, independently of
  // what the records claim.
  write_file(engine.folder / "Makefile", ".SILENT:\ncheck:\n\techo ran >> runs.txt\n");
  const std::string note =
      "Not run after this reply: it changed Makefile, which defines the check command. Run the checks to run it.";
  struct Case {
    std::string_view what;
    AccessMode access;
    bool plan_mode;
    // The row with "sub/Makefile" runs although the thread is supervised, because only the
    // Makefile at the top defines the command.
    std::vector<std::string> files;
    bool runs;
  } cases[] = {
      {"supervised, the Makefile changed", AccessMode::Supervised, false, {"src/a.c", "Makefile"}, false},
      {"edits accepted, commands still asked", AccessMode::AutoAcceptEdits, false, {"Makefile"}, false},
      {"read-only plan mode", AccessMode::FullAccess, true, {"Makefile"}, false},
      {"supervised, other files", AccessMode::Supervised, false, {"src/a.c", "sub/Makefile"}, true},
      {"full access", AccessMode::FullAccess, false, {"Makefile"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A marker left by an earlier row would look like a run in this one. Removing a file that does
    // not exist is not an error.
    std::filesystem::remove(engine.folder / "runs.txt");
    engine.records.clear();
    engine.reply = {c.access, c.plan_mode, c.files};
    engine.run(false);
    if (c.runs) {
      ASSERT_EQ(engine.records.size(), 2u);
      EXPECT_EQ(engine.records[1].status, CheckStatus::Passed);
      EXPECT_TRUE(std::filesystem::exists(engine.folder / "runs.txt"));
      continue;
    }
    // A refused run publishes just its final record; no running record comes first.
    ASSERT_EQ(engine.records.size(), 1u);
    EXPECT_EQ(engine.records[0].status, CheckStatus::NotRun);
    // The command is still named, so the record shows what was held back.
    EXPECT_EQ(engine.records[0].command, "make check");
    EXPECT_EQ(engine.records[0].note, note);
    EXPECT_FALSE(std::filesystem::exists(engine.folder / "runs.txt")) << "the redefined command ran";
  }
  // The person asks: it runs.
  engine.records.clear();
  // The same supervised thread and changed Makefile that blocked an automatic run; the only
  // difference now is that the person asks.
  engine.reply = {AccessMode::Supervised, false, {"Makefile"}};
  engine.run(true);
  ASSERT_EQ(engine.records.size(), 2u);
  EXPECT_EQ(engine.records[1].status, CheckStatus::Passed);
  EXPECT_TRUE(std::filesystem::exists(engine.folder / "runs.txt"));
}

// The folder is left empty, so no detection step matches. An automatic run then stays silent,
// while a request gets one record with the reason.
TEST_F(CheckTurn, NoCommandIsANoteForThePersonAndNothingAfterATurn) {
  engine.run(false);
  EXPECT_TRUE(engine.records.empty());
  engine.run(true);
  ASSERT_EQ(engine.records.size(), 1u);
  const TurnChecks& r = engine.records[0];
  EXPECT_EQ(r.status, CheckStatus::NotRun);
  EXPECT_EQ(r.command, std::nullopt);
  EXPECT_EQ(r.note,
            "No check command in this project. Looked for package.json scripts (check, then test), Cargo.toml, "
            "pyproject.toml, go.mod, a Makefile's check or test target, and mix.exs.");
  // The switch was read before the search for a command, so the record holds its value even though
  // nothing ran.
  EXPECT_TRUE(r.enabled);
}

TEST_F(CheckTurn, NoProjectOrFolderRecordsNothing) {
  // A working command is in place, so the missing project or folder is the only thing that can
  // keep the records empty.
  engine.check_script("echo ok");
  engine.project = std::nullopt;
  engine.run(true);
  engine.project = "p2";  // the settings list no such project
  engine.run(true);
  EXPECT_TRUE(engine.records.empty());
}

TEST_F(CheckTurn, AKeyTheCommandPrintsIsStoredRedacted) {
  std::string key = "sk-proj-" + std::string(24, 'a');
  // The key appears twice, in a plain output line and inside a failure message, because output and
  // failure details are stored separately and both must be free of it.
  engine.check_script("echo OPENAI_API_KEY=" + key + "; echo 'FAILED t.py::test_key - got Bearer " + key + "'; exit 1");
  engine.run(true);
  ASSERT_EQ(engine.records.size(), 2u);
  const TurnChecks& done = engine.records[1];
  ASSERT_TRUE(done.output);
  EXPECT_THAT(*done.output, Not(HasSubstr(key)));
  // The variable's name has to survive, which shows that the value is replaced and the line is not
  // dropped.
  EXPECT_THAT(*done.output, HasSubstr("OPENAI_API_KEY="));
  ASSERT_EQ(done.failures.size(), 1u);
  EXPECT_EQ(done.failures[0].name, "t.py::test_key");
  EXPECT_THAT(done.failures[0].detail, Not(HasSubstr(key)));
}

TEST_F(CheckTurn, APytestProjectRunsWithTheSystemsPytest) {
  // Asks the same interpreter whether it can import pytest. Both a failure to start and a non-zero
  // exit lead to the skip.
  auto has_pytest = system::process::run(system::process::Command("/usr/bin/python3").append({"-c", "import pytest"}));
  if (!has_pytest || !has_pytest->status.success())
    GTEST_SKIP() << "Debian's python3-pytest is not installed (scripts/install-deps installs it)";
  system::testing::SavedEnv saved({"PATH"});
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // The folder alone makes this a pytest project; there is no configuration file.
  std::filesystem::create_directory(engine.folder / "tests");
  write_file(engine.folder / "tests" / "test_math.py",
             "def test_add():\n    assert 1 + 1 == 2\n\ndef test_sub():\n    assert 3 - 1 == 1\n");
  engine.run(true);
  ASSERT_EQ(engine.records.size(), 2u);
  EXPECT_EQ(engine.records[0].command, "python3 -m pytest -q");
  const TurnChecks& done = engine.records[1];
  EXPECT_EQ(done.status, CheckStatus::Failed) << done.output.value_or("");
  // 3 - 1 is 2, so only test_sub fails. The passing test must not appear in the list.
  EXPECT_EQ(done.failures, (std::vector<CheckFailure>{{"tests/test_math.py::test_sub", "assert (3 - 1) == 1"}}));

  engine.records.clear();
  // The tests folder itself stays, so detection still picks pytest and the second run reaches it
  // with nothing to collect.
  std::filesystem::remove(engine.folder / "tests" / "test_math.py");
  engine.run(true);
  ASSERT_EQ(engine.records.size(), 2u);
  // pytest ends with status 5 when it finds no test: a failed run, with its count of none.
  EXPECT_EQ(engine.records[1].status, CheckStatus::Failed);
  // Zero tests lead to NotRun only when the command succeeded; with a non-zero exit the count is
  // kept but the status is Failed.
  EXPECT_EQ(engine.records[1].tests, 0u);
  EXPECT_TRUE(engine.records[1].failures.empty());
}

TEST(Outcome, KeepsTwelveFailuresAndTheEndOfALongOutput) {
  run::CheckRun run{.duration = 1234567890ns};
  // Twenty failures, Test0 to Test19, exceed the limit of twelve; the first ones are kept, so the
  // last kept is Test11.
  for (int i = 0; i < 20; ++i) run.output += "--- FAIL: Test" + std::to_string(i) + "\n";
  TurnChecks done = outcome(run, {.command = "go test ./...", .enabled = true, .at = 7});
  EXPECT_EQ(done.status, CheckStatus::Failed);
  ASSERT_EQ(done.failures.size(), 12u);
  EXPECT_EQ(done.failures[11].name, "Test11");
  // The conversion cuts off the fraction: 1,234,567,890 ns is 1,234.57 ms and is stored as 1234,
  // not rounded up.
  EXPECT_EQ(done.duration_ms, 1234u);
  EXPECT_EQ(done.command, "go test ./...");
  EXPECT_EQ(done.at, 7u);

  EXPECT_EQ(stored_output(" \n\t"), std::nullopt);
  EXPECT_EQ(stored_output("short\n\n"), "short");
  // 20,000 bytes: 2,000 lines of nine bytes and a line feed.
  std::string long_output;
  // The letter changes from line to line, so a cut at the wrong place gives different text and not
  // an equal-looking run of lines.
  for (int i = 0; i < 2000; ++i) long_output += "line " + std::string(4, 'a' + i % 26) + "\n";
  auto stored = stored_output(long_output);
  ASSERT_TRUE(stored);
  // 19,999 bytes once trimmed; the cut at 3,615 falls inside line 362 (counted before the cut).
  EXPECT_EQ(*stored, "\u2026362 earlier lines, the end follows\u2026\n" + long_output.substr(3615, 16'384));
  // A cut inside a character moves forward to the next one.
  std::string wide = std::string(20'000, 'x') + "\u00e9" + std::string(16'383, 'y');
  // The text has 36,385 bytes, so the cut falls at 20,001, the second byte of the accented letter,
  // and moves on to 20,002. That leaves the 16,383 y's. No line feed precedes the cut, so the
  // split line alone makes the count 1.
  EXPECT_EQ(stored_output(wide), "\u20261 earlier lines, the end follows\u2026\n" + std::string(16'383, 'y'));
}

}  // namespace
}  // namespace quorbelin::checks::ops
