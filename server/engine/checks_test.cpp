// The engine's check entries on a real engine: a run holds its reply until it ends, and its records
// reach the store and the interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checks/testing.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "persistence/store.h"
#include "persistence/test_support.h"

namespace quorbelin {
namespace {

using namespace std::chrono_literals;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;
using testing::EngineAccess;
using threads::messages::CheckStatus;

// Runs the engine's two check entries against a temporary project whose Makefile calls a small
// shell script. The fixture stores one assistant reply, and the tests start checks for it and wait
// for a given number of published records. A run that executes its command publishes two, first
// Running and then the result. Most scripts append a line to runs.txt, so its content tells how
// many times the command really ran. Since a claim is released slightly after the last record,
// tests that start another run retry until it is accepted.
struct EngineChecks : ::testing::Test {
  std::shared_ptr<checks::testing::RecordedChecks> records = std::make_shared<checks::testing::RecordedChecks>();
  // The callback holds its own shared pointer to the records, so they stay valid for events that
  // arrive while the engine is closing.
  std::optional<testing::TestEngine> engine{std::in_place, [r = records](const AgentEventEnvelope& e) { r->add(e); }};
  TempDir folder;
  std::string project, thread, reply = "7d7c1c8e-0d5f-4a47-9a3b-5c0f0e6a1b2c";

  void SetUp() override {
    Server& s = *engine->server;
    project = s.add_project(folder.path().string()).value().id;
    thread = s.create_thread({.project_id = project}).value().id;
    auto message = persistence::testing::msg(reply);
    message.role = threads::messages::Role::Assistant;
    // An ordinary source file, so by default the reply has not touched the Makefile that defines
    // the check command.
    message.files = {"src/a.ts"};
    ASSERT_TRUE(EngineAccess::store(s).update_thread(thread, [&](threads::types::Thread& t) {
      t.messages.emplace_back(message);
    }));
    // A run may take up to 30 s, and the 10 ms poll lets the tests notice a finished command
    // quickly.
    EngineAccess::set_check_limits(s, 30s, 10ms);
  }
  void checks_on(bool on) {
    ASSERT_TRUE(EngineAccess::store(*engine->server).update_settings([&](settings::Settings& s) {
      s.checks.projects[project] = on;
    }));
  }
  // A Makefile whose check target runs `script`.
  void check_script(std::string_view script) {
    // The script has a file of its own, so its text needs no escaping for make, and .SILENT keeps
    // make from printing the command into the output.
    write_file(folder / "check.sh", script);
    write_file(folder / "Makefile", ".SILENT:\ncheck:\n\tsh ./check.sh\n");
  }
};

TEST_F(EngineChecks, APersonsSecondRequestWaitsForTheFirstRunToEnd) {
  // The one-second sleep keeps the first run alive while the second request is made, so the
  // refusal does not depend on timing.
  check_script("echo run >> runs.txt; sleep 1; echo '# tests 1'");
  Server& s = *engine->server;
  ASSERT_TRUE(s.run_checks(thread, reply));
  EXPECT_EQ(s.run_checks(thread, reply), std::unexpected(std::string("The checks are still running for this reply.")));
  auto list = records->wait(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].checks.status, CheckStatus::Passed);
  EXPECT_EQ(read_file(folder / "runs.txt"), "run\n") << "one command ran";

  // The claim goes with the run's thread, just after its last record.
  EXPECT_TRUE(system::testing::eventually([&] { return bool(s.run_checks(thread, reply)); }))
      << "the first run never let go of its claim";
  // The first accepted retry ends the loop, so exactly one more run starts: two more records, four
  // in all, and a second line in runs.txt.
  EXPECT_EQ(records->wait(4).size(), 4u);
  EXPECT_EQ(read_file(folder / "runs.txt"), "run\nrun\n");
}

TEST_F(EngineChecks, AfterATurnOnlyAProjectWithChecksOnRuns) {
  check_script("echo run >> runs.txt");
  Server& s = *engine->server;
  // With checks off this returns before claiming the reply, so it leaves no record and cannot
  // block the call after it.
  s.check_after_turn(thread, reply);  // the defaults: off
  checks_on(true);
  s.check_after_turn(thread, reply);
  auto list = records->wait(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].checks.status, CheckStatus::Running);
  EXPECT_TRUE(list[0].checks.enabled);
  EXPECT_EQ(list[1].checks.status, CheckStatus::Passed);
  EXPECT_EQ(list[1].message_id, reply);
  EXPECT_EQ(read_file(folder / "runs.txt"), "run\n");
}

TEST_F(EngineChecks, AfterASupervisedTurnThatChangedTheMakefileItsCheckIsNotRunUntilThePersonAsks) {
  check_script("echo run >> runs.txt");
  checks_on(true);
  Server& s = *engine->server;
  ASSERT_TRUE(EngineAccess::store(s).update_thread(thread, [&](threads::types::Thread& t) {
    t.access_mode = threads::types::AccessMode::Supervised;
    // Both conditions matter here: the thread is supervised and the reply changed the file that
    // defines the command.
    t.messages.back().mut().files = {"Makefile"};
  }));
  s.check_after_turn(thread, reply);
  auto list = records->wait(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].checks.status, CheckStatus::NotRun);
  EXPECT_EQ(list[0].checks.note, "Not run after this reply: it changed Makefile, which defines the check command. "
                                 "Run the checks to run it.");
  // The script would have created this file, so its absence shows that the command was skipped and
  // not merely reported as such.
  EXPECT_FALSE(std::filesystem::exists(folder / "runs.txt"));

  auto deadline = std::chrono::steady_clock::now() + 10s;
  Status asked;
  // The automatic run may still hold its claim just after publishing NotRun, so the request is
  // repeated for up to 10 s.
  while (!(asked = s.run_checks(thread, reply)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(asked);
  list = records->wait(3);
  ASSERT_EQ(list.size(), 3u);
  // Index 0 is the earlier NotRun record, index 1 the Running one of the requested run, and index
  // 2 its result.
  EXPECT_EQ(list[2].checks.status, CheckStatus::Passed);
  EXPECT_EQ(read_file(folder / "runs.txt"), "run\n");
}

TEST_F(EngineChecks, RecordsAreStoredOnTheReplyAndSurviveAReopening) {
  // The exit code makes the run Failed, and the "--- FAIL:" line supplies the name of the single
  // failure expected below.
  check_script("echo '--- FAIL: TestAdd'; exit 1");
  Server& s = *engine->server;
  ASSERT_TRUE(s.run_checks(thread, reply));
  auto list = records->wait(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].checks.status, CheckStatus::Failed);

  // The run's thread lets go of the engine just after its last record; then the engine closes here.
  ASSERT_TRUE(system::testing::eventually([&] { return engine->server.use_count() == 1; }))
      << "the run's thread still holds the engine";
  // Closes the engine so that the store is opened afresh and the record is read back from disk.
  // The reference `s` must not be used from here on.
  engine->server.reset();

  auto store = persistence::Store::open(engine->dir / "data");
  ASSERT_TRUE(store.has_value()) << store.error();
  auto stored = (*store)->thread(thread);
  ASSERT_TRUE(stored);
  const auto& message = *stored->messages.back();
  ASSERT_EQ(message.id, reply);
  ASSERT_TRUE(message.checks);
  EXPECT_EQ(*message.checks, list[1].checks);
  ASSERT_EQ(message.checks->failures.size(), 1u);
  EXPECT_EQ(message.checks->failures[0].name, "TestAdd");
}

TEST_F(EngineChecks, AnUnknownThreadGetsNoRecord) {
  check_script("echo run >> runs.txt");
  Server& s = *engine->server;
  // Accepted even though the thread does not exist, because the claim depends on the message id
  // alone. That also means this run blocks the real thread's run for the same reply until it ends.
  ASSERT_TRUE(s.run_checks("00000000-0000-4000-8000-000000000000", reply));
  // The run ends without a record; its claim goes with it, after which the reply's own run starts.
  EXPECT_TRUE(system::testing::eventually([&] { return bool(s.run_checks(thread, reply)); }))
      << "the unknown thread's run never let go of its claim";
  auto list = records->wait(2);
  ASSERT_EQ(list.size(), 2u);
  // The first record is already the real thread's Running one, so the unknown thread's run added
  // nothing before it.
  EXPECT_EQ(list[0].checks.status, CheckStatus::Running);
  EXPECT_EQ(read_file(folder / "runs.txt"), "run\n");
}

}  // namespace
}  // namespace quorbelin
