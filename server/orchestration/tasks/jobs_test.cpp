// The jobs tool with real /bin/sh commands in temporary project folders; its events go to a
// recorder in place of the engine.
#include "orchestration/tasks/jobs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "orchestration/turn/test_agents.h"
#include "system/test_support.h"

namespace quorbelin::orchestration::tasks::jobs {
namespace {

using namespace std::chrono_literals;
using output::events::BackgroundTaskEnded;
using system::testing::eventually;
using output::events::BackgroundTaskStarted;

// What the jobs published, in order.
class Recorder {
 public:
  Publish publish() {
    return [this](std::string_view thread_id, AgentEvent event) {
      // Starts are published on the calling thread and ends often on a job's watcher thread, so
      // the list needs a lock.
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(thread_id), std::move(event));
      changed_.notify_all();
    };
  }
  // Waits until `n` events were published (up to 10 s); all of them.
  std::vector<std::pair<std::string, AgentEvent>> wait(size_t n, std::chrono::milliseconds limit = system::testing::kStuck) {
    std::unique_lock lock(mutex_);
    // On a time-out the events so far are returned without a word, so callers assert the size
    // before they index.
    changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  // Does not wait, which suits checks that nothing more was published.
  size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, AgentEvent>> events_;
};

class JobsTool : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUORBELIN_LOGIN_ENV", "1", 1); }

  // The message id is fixed, so every event of these tests names "reply-1"; thread and call id
  // vary where a test is about telling jobs apart.
  Origin origin(std::string thread = "thread-a", std::string call = "call-1") {
    return Origin{std::move(thread), "reply-1", std::move(call), root.path().string()};
  }
  // The null `stopped` means the turn is never seen as stopped, so waits end with the job or at
  // their time limit.
  Result<std::string> run(std::string_view tool, const Json& arguments, std::string thread = "thread-a") {
    return jobs.call(recorder.publish(), origin(std::move(thread)), tool, arguments, nullptr);
  }
  // Takes the further arguments by value, so that the command can be added to them.
  Result<std::string> bash(std::string command, Json more = Json::object()) {
    more["command"] = std::move(command);
    return jobs.call(recorder.publish(), origin(), "bash", more, nullptr);
  }
  // The prefix lets a single comparison check both the wording and whether the call failed.
  static std::string text(const Result<std::string>& r) { return r ? *r : "error: " + r.error(); }

  system::testing::TempDir root;
  // The poll is short to keep tests quick. An exit_wait of 300 ms against a kill_grace of 3000 ms
  // leaves the wide gap by which the exit test tells the two waits apart.
  Jobs jobs{Delays{.poll = 10ms, .drain = 1000ms, .exit_wait = 300ms, .kill_grace = 3000ms}};
  Recorder recorder;
};

// Space at the end of the output is trimmed but leading spaces stay. Any end other than code 0
// turns the answer into an error that still carries the output, and a shell killed by a signal has
// no code to name.
TEST_F(JobsTool, AForegroundCommandAnswersWithItsOutputOrItsExit) {
  struct Case {
    std::string command;
    std::string answer;
  } cases[] = {
      {"echo '  hi'; echo", "  hi"},
      {"true", "(no output)"},
      {"pwd", std::filesystem::canonical(root.path()).string()},
      {"echo oops; exit 2", "error: oops\n\nExit code 2"},
      {"exit 2", "error: Exit code 2"},
      {"echo gone; kill -KILL $$", "error: gone\n\nExit code a signal"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(bash(c.command)), c.answer) << c.command;
  // Finished in the foreground, none of them was ever shown as a background task.
  EXPECT_EQ(text(run("job_list", Json::object())), "No background jobs");
  // Unlisted jobs publish neither a start nor an end.
  EXPECT_EQ(recorder.count(), 0u);
}

// A value of the wrong kind counts as missing: the command 5 and the ids 1.5 and -1 get the same
// sentence as no argument at all. The id 77 is looked up alike as text and as a number.
TEST_F(JobsTool, BadCallsAreRefusedWithASentence) {
  struct Case {
    std::string tool;
    Json arguments;
    std::string error;
  } cases[] = {
      {"bash", Json::object(), "command is required"},
      {"bash", {{"command", 5}}, "command is required"},
      {"job_output", Json::object(), "job_id is required"},
      {"job_output", {{"job_id", 1.5}}, "job_id is required"},
      {"job_output", {{"job_id", -1}}, "job_id is required"},
      {"job_output", {{"job_id", "77"}}, "There is no job 77"},
      {"job_kill", {{"job_id", 77}}, "There is no job 77"},
      {"jobs", Json::object(), "Unknown tool jobs"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(run(c.tool, c.arguments)), "error: " + c.error) << c.arguments.dump();
}

// The two limits read different keys, so each case checks both. A 0 is raised to one second but
// kept as 0 milliseconds, and a value of the wrong kind gives the default, not the nearest bound:
// -3 yields 120, not 1.
TEST(JobLimits, TimeoutsAreClamped) {
  struct Case {
    Json arguments;
    uint64_t secs;
    uint64_t wait;
  } cases[] = {
      {Json::object(), 120, 30000},
      {{{"timeout", 0}, {"timeout_ms", 0}}, 1, 0},
      {{{"timeout", 599}, {"timeout_ms", 600000}}, 599, 600000},
      {{{"timeout", 5000}, {"timeout_ms", 999999}}, 600, 600000},
      {{{"timeout", -3}, {"timeout_ms", -3}}, 120, 30000},
      {{{"timeout", 2.5}, {"timeout_ms", 2.5}}, 120, 30000},
      {{{"timeout", "10"}, {"timeout_ms", "10"}}, 120, 30000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foreground_secs(c.arguments), c.secs) << c.arguments.dump();
    EXPECT_EQ(wait_ms(c.arguments), c.wait) << c.arguments.dump();
  }
}

TEST_F(JobsTool, ACommandOutlivingItsTimeoutMovesToTheBackgroundAndEndsThere) {
  // The command ends once the test lets it, so that it is surely still running until then.
  std::string command = "echo started; while [ ! -e go ]; do sleep 0.01; done; echo finished";
  {
    std::optional<std::future<std::string>> answer;  // outlives the clock: a failed test does not hang on it
    // From here the call's deadline comes when the test advances the clock. The command is a
    // process of its own and goes on in real time.
    clock::testing::Manual time;
    answer = std::async(std::launch::async, [&] { return text(bash(command, {{"timeout", 0}})); });
    ASSERT_TRUE(eventually([&] {
      auto job = jobs.job("1");
      if (!job) return false;
      std::lock_guard lock(job->mutex);
      // Looks into the buffer directly. Reading through "job_output" would move the read mark, and
      // "started" would be missing from the foreground answer below.
      return job->state.buffer == "started\n";
    })) << "the command never said it started";
    // Seeing the output is not enough: the deadline is computed after the job is registered. Once
    // the call sleeps, the deadline is known to rest on the clock before it was moved.
    ASSERT_TRUE(time.wait_for_sleepers(1)) << "the call never waited";
    // One millisecond short of the limit: the timeout of 0 was raised to 1 s, so 999 ms must leave
    // the call waiting and the next one must end it.
    time.advance(999ms);
    EXPECT_EQ(answer->wait_for(0s), std::future_status::timeout) << "a timeout of 0 waits one second";
    time.advance(1ms);
    ASSERT_EQ(answer->wait_for(0s), std::future_status::ready) << "a timeout of 0 waits one second, not longer";
    EXPECT_EQ(answer->get(), "started\n\n[still running after 1 s; moved to background job 1]");
  }

  auto events = recorder.wait(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "thread-a");
  auto* started = std::get_if<BackgroundTaskStarted>(&events[0].second);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->message_id, "reply-1");
  // The tool call's id goes into `tool_id`, while `task_id` is the number the job tools take.
  EXPECT_EQ(started->task.tool_id, "call-1");
  EXPECT_EQ(started->task.task_id, "1");
  EXPECT_EQ(started->task.kind, "command");
  EXPECT_EQ(started->task.description, command);
  EXPECT_EQ(started->task.status, TaskStatus::Running);
  EXPECT_GT(started->task.started_at, 0u);
  EXPECT_EQ(text(run("job_list", Json::object())), "1\trunning\t" + command);

  system::testing::write_file(root / "go", "");
  // "started" is absent because the foreground answer already handed it out; both reads share one
  // mark.
  EXPECT_EQ(text(run("job_output", {{"job_id", "1"}, {"wait", true}})), "finished\n\n[job 1 exited with code 0]");
  events = recorder.wait(2);
  ASSERT_EQ(events.size(), 2u);
  auto* ended = std::get_if<BackgroundTaskEnded>(&events[1].second);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->message_id, "reply-1");
  // Done needs an exit code of 0 and no stop request.
  EXPECT_EQ(ended->task.status, TaskStatus::Done);
  EXPECT_EQ(text(run("job_list", Json::object())), "1\texited with code 0\t" + command);
  // Read once, the output is not handed out again; a finished job is not killed.
  EXPECT_EQ(text(run("job_output", {{"job_id", 1}})), "[job 1 exited with code 0]");
  EXPECT_EQ(text(run("job_kill", {{"job_id", 1}})), "Job 1 had already finished");
  // Neither reading the job nor the refused kill has published anything.
  EXPECT_EQ(recorder.count(), 2u);
}

// Writes 2,500,000 bytes that nobody reads until the job has ended, so the buffer has to pass its
// limit once.
TEST_F(JobsTool, OutputUnreadPastTheBoundIsDroppedFromTheFrontAndCounted) {
  ASSERT_EQ(text(bash("head -c 2500000 /dev/zero | tr '\\0' a", {{"run_in_background", true}})),
            "Started background job 1. Read its output with job_output.");
  // Waiting for the end makes this the one read of the job, so the dropped count and the text
  // together cover all of its output.
  auto answer = run("job_output", {{"job_id", "1"}, {"wait", true}});
  ASSERT_TRUE(answer);
  std::string_view text = *answer;
  ASSERT_TRUE(text.starts_with("[")) << text.substr(0, 100);
  size_t close = text.find(" earlier bytes were dropped]\n");
  ASSERT_NE(close, std::string_view::npos);
  // The number stands between the opening bracket and the words found above.
  uint64_t dropped = std::stoull(std::string(text.substr(1, close - 1)));
  // The output itself holds no line break, so the first one ends the notice.
  std::string_view rest = text.substr(text.find('\n') + 1);
  std::string_view status = "\n\n[job 1 exited with code 0]";
  ASSERT_TRUE(rest.ends_with(status));
  rest.remove_suffix(status.size());
  // The cut comes once more than 2,000,000 bytes are buffered and leaves 1,000,000, so more than
  // 1,000,000 go. Fewer than 500,000 bytes follow, too few for a second cut.
  EXPECT_GE(dropped, 1'000'000u);
  EXPECT_LE(rest.size(), 2'000'000u);
  EXPECT_EQ(rest.find_first_not_of('a'), std::string_view::npos);
  EXPECT_EQ(dropped + rest.size(), 2'500'000u) << "every byte is either handed out or counted as dropped";
}

TEST_F(JobsTool, ACharacterSplitAcrossTwoWritesIsHandedOutWhole) {
  // "€" is \342\202\254; the job writes its first two bytes, then the last one once the test has read
  // the first part and lets it go on.
  ASSERT_TRUE(bash("printf 'x\\342\\202'; while [ ! -e go ]; do sleep 0.01; done; printf '\\254y'",
                   {{"run_in_background", true}}));
  std::string first;
  // Early tries may get a bare status line. They hand out no text, so trying again loses nothing.
  EXPECT_TRUE(system::testing::eventually([&] {
    first = text(run("job_output", {{"job_id", "1"}}));
    return first.find('x') != std::string::npos;
  })) << "the job's first write never came";
  system::testing::write_file(root / "go", "");
  // The two bytes of the unfinished character are not shown, and they stay in the buffer for the
  // next read.
  EXPECT_EQ(first, "x\n\n[job 1 is still running]");
  // The two bytes kept back and the one written later now come out as one character, followed by
  // the y.
  EXPECT_EQ(text(run("job_output", {{"job_id", "1"}, {"wait", true}})), "\xE2\x82\xACy\n\n[job 1 exited with code 0]");

  // Once the job has ended nothing more can come: an unfinished character is replaced.
  ASSERT_TRUE(bash("printf 'z\\342\\202'", {{"run_in_background", true}}));
  // EF BF BD is the replacement character U+FFFD in UTF-8; it stands here for both leftover bytes.
  EXPECT_EQ(text(run("job_output", {{"job_id", "2"}, {"wait", true}})), "z\xEF\xBF\xBD\n\n[job 2 exited with code 0]");
}

TEST_F(JobsTool, JobsAreListedByNumberAndSeenOnlyFromTheirThread) {
  // These use up the ids 1 to 8, so the next two are 9 and 10, the first pair that sorts
  // differently as text and as numbers.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(bash("true"));  // jobs 1 to 8, finished in the foreground
  ASSERT_EQ(text(bash("sleep 30", {{"run_in_background", true}})),
            "Started background job 9. Read its output with job_output.");
  ASSERT_EQ(text(bash("sleep 31", {{"run_in_background", true}})),
            "Started background job 10. Read its output with job_output.");
  EXPECT_EQ(text(run("job_list", Json::object())), "9\trunning\tsleep 30\n10\trunning\tsleep 31");

  // The other thread gets the answers it would get if the jobs did not exist, for reading and
  // killing as well as for listing.
  EXPECT_EQ(text(run("job_list", Json::object(), "thread-b")), "No background jobs");
  EXPECT_EQ(text(run("job_output", {{"job_id", 9}}, "thread-b")), "error: There is no job 9");
  EXPECT_EQ(text(run("job_kill", {{"job_id", "10"}}, "thread-b")), "error: There is no job 10");

  // One id is passed as a number and the other as text, since both forms must find the job.
  EXPECT_EQ(text(run("job_kill", {{"job_id", 9}})), "Requested cancellation of job 9");
  EXPECT_EQ(text(run("job_kill", {{"job_id", "10"}})), "Requested cancellation of job 10");
  // A signal ends the process, yet the status says stopped, because the request is looked at
  // first.
  EXPECT_EQ(text(run("job_output", {{"job_id", 9}, {"wait", true}})), "[job 9 was stopped]");
  EXPECT_EQ(text(run("job_output", {{"job_id", 10}, {"wait", true}})), "[job 10 was stopped]");
  // Stopped jobs stay in the registry and keep their place in the list.
  EXPECT_EQ(text(run("job_list", Json::object())), "9\tstopped\tsleep 30\n10\tstopped\tsleep 31");
  auto events = recorder.wait(4);
  ASSERT_EQ(events.size(), 4u);
  // Both starts come first, at 0 and 1. Which job ends first is open, so only the status of the
  // two ends is checked.
  for (size_t i : {2, 3}) {
    auto* ended = std::get_if<BackgroundTaskEnded>(&events[i].second);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->task.status, TaskStatus::Stopped);
  }
}

TEST_F(JobsTool, StoppingTheTurnDuringAForegroundWaitStopsTheCommand) {
  {
    std::atomic<bool> stop{false};
    std::optional<std::future<std::string>> answer;  // outlives the clock: a failed test does not hang on it
    clock::testing::Manual time;
    answer = std::async(std::launch::async, [&] {
      // The shell writes its pid before exec replaces it with sleep, so the file shows that the
      // command has begun.
      return text(jobs.call(recorder.publish(), origin(), "bash", {{"command", "echo $$ > pid; exec sleep 30"}},
                            [&] { return stop.load(); }));
    });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root.path() / "pid"); })) << "the command never ran";
    // The call has to be asleep before the clock moves, or the advance would not wake it.
    ASSERT_TRUE(time.wait_for_sleepers(1)) << "the call never waited";
    stop = true;
    time.advance(jobs.delays.poll);  // the wait looks at the turn again
    ASSERT_EQ(answer->wait_for(0s), std::future_status::ready) << "the wait did not see the stop at its next look";
    EXPECT_EQ(answer->get(), "error: The turn was stopped, and the command with it");
  }
  // It was never listed: nothing to show, and it no longer runs.
  EXPECT_EQ(text(run("job_output", {{"job_id", 1}, {"wait", true}})), "[job 1 was stopped]");
  EXPECT_EQ(recorder.count(), 0u);
  // The job is still registered, as the read by its id has just shown, but having no reply it is
  // left out of the list.
  EXPECT_EQ(text(run("job_list", Json::object())), "No background jobs");
}

TEST_F(JobsTool, TheStopAtExitEndsEveryListedJobAsStoppedEvenWhenItIgnoresTheSignal) {
  // An ignored signal stays ignored in the programs a shell starts, so the loop's sleeps survive
  // SIGTERM as well and the job runs until SIGKILL.
  ASSERT_TRUE(bash("trap '' TERM; echo $$ > pid; while :; do sleep 0.05; done", {{"run_in_background", true}}));
  ASSERT_TRUE(bash("sleep 30", {{"run_in_background", true}}));
  ASSERT_TRUE(bash("echo done"));  // a finished foreground job has no events
  // Two starts from three commands: the foreground one adds none.
  ASSERT_EQ(recorder.wait(2).size(), 2u);
  // The pid is written after the trap is set, so once the file exists the job is certain to ignore
  // SIGTERM.
  ASSERT_TRUE(system::testing::eventually([&] { return std::filesystem::exists(root.path() / "pid"); }))
      << "the job that ignores SIGTERM never wrote its pid";

  auto start = std::chrono::steady_clock::now();
  jobs.stop_all();
  // Here that means about 300 ms of waiting against a grace of 3000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, jobs.delays.kill_grace)
      << "the exit waits only its short while, not for the job that ignores SIGTERM";
  auto events = recorder.wait(4);
  ASSERT_EQ(events.size(), 4u);
  // Keyed by job id, as either end may be published first.
  std::map<std::string, TaskStatus> ended;
  for (size_t i : {2, 3}) {
    auto* e = std::get_if<BackgroundTaskEnded>(&events[i].second);
    ASSERT_TRUE(e);
    ended[*e->task.task_id] = e->task.status;
  }
  // Job 1 still runs at this point and is nevertheless reported as Stopped, because stop_all()
  // publishes the end of every listed job when its wait is over.
  EXPECT_EQ(ended, (std::map<std::string, TaskStatus>{{"1", TaskStatus::Stopped}, {"2", TaskStatus::Stopped}}));
  // The one that ignored SIGTERM is killed after the grace; its end publishes nothing more.
  int pid = std::stoi(system::testing::read_file(root.path() / "pid"));
  EXPECT_TRUE(testing::group_gone(pid));
  EXPECT_EQ(text(run("job_output", {{"job_id", 1}, {"wait", true}})), "[job 1 was stopped]");
  // The watcher does see the late end, but the job is already marked as published.
  EXPECT_EQ(recorder.count(), 4u);
}

TEST_F(JobsTool, StoppingTheJobOfAToolCall) {
  // No job has been started yet, so the answer is none rather than false.
  EXPECT_EQ(jobs.stop_listed("thread-a", "call-7"), std::nullopt);
  ASSERT_TRUE(jobs.call(recorder.publish(), origin("thread-a", "call-7"), "bash",
                        {{"command", "sleep 30"}, {"run_in_background", true}}, nullptr));
  // The call id matches but the thread does not, and both are needed.
  EXPECT_EQ(jobs.stop_listed("thread-b", "call-7"), std::nullopt);
  EXPECT_EQ(jobs.stop_listed("thread-a", "call-7"), true);
  EXPECT_EQ(text(run("job_output", {{"job_id", 1}, {"wait", true}})), "[job 1 was stopped]");
  // The ended job is still registered, so the answer is false for "not running" and not none for
  // "no such job".
  EXPECT_EQ(jobs.stop_listed("thread-a", "call-7"), false);
}

}  // namespace
}  // namespace quorbelin::orchestration::tasks::jobs
