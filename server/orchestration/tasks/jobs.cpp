/*
 * Runs shell commands as jobs and answers the four tool calls about them. A "bash" call spawns the
 * command, registers a Job and starts two readers and a watcher; the readers append to the job's
 * buffer, the watcher records how the process ended, and both wake waiters through the job's
 * condition variable. The foreground wait and "job_output" take text through the same read mark,
 * so what one has handed out the other does not repeat. Events start once list() has tied the job
 * to a reply; from then on end() may be reached from several places and publishes a single end.
 */
#include "orchestration/tasks/jobs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "harness/tools/shell.h"
#include "logging/core/log.h"
#include "system/time.h"

namespace quorbelin::orchestration::tasks::jobs {

namespace {

constexpr std::string_view kTarget = "quorbelin_server::orchestration::tasks::jobs";

// The buffer's bound: past kBufferLimit bytes only the latest kBufferKeep bytes stay.
constexpr size_t kBufferLimit = 2'000'000;
// Half of the limit, so more than 1,000,000 further bytes must arrive before the next cut.
// Trimming just to the limit would shift the whole buffer on nearly every read once it was full.
constexpr size_t kBufferKeep = 1'000'000;
constexpr size_t kReadChunk = 8192;

constexpr uint64_t kDefaultTimeoutSecs = 120;
constexpr uint64_t kMaxTimeoutSecs = 600;
constexpr uint64_t kDefaultWaitMs = 30'000;
constexpr uint64_t kMaxWaitMs = 600'000;

using Run = State::Run;

// Null stands both for a missing key and for arguments that are not an object, so callers need one
// check. The pointer refers into `arguments` and must not outlive it.
const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// A non-negative whole number argument; none when missing or of another kind (negative numbers,
// fractions, strings).
std::optional<uint64_t> whole(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // Signed values get here. The JSON library stores a parsed 77 as unsigned but one built from a
  // C++ int as signed, so both forms have to be accepted.
  int64_t n = v->get<int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

std::optional<uint64_t> whole(const Json& arguments, std::string_view key) { return whole(member(arguments, key)); }

bool flag(const Json& arguments, std::string_view key) {
  const Json* v = member(arguments, key);
  return v && v->is_boolean() && v->get<bool>();
}

// "job_id" as text: a string as it stands, a non-negative whole number in decimal.
std::optional<std::string> job_id_of(const Json& arguments) {
  const Json* v = member(arguments, "job_id");
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (auto n = whole(v)) return std::to_string(*n);
  return std::nullopt;
}

// The whole text must be a number: "9" gives 9, while "9x", an empty id or a number too large for
// 64 bits gives 0.
uint64_t id_number(std::string_view id) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  return ec == std::errc() && end == id.data() + id.size() ? n : 0;
}

// Runs `work` on a detached thread; false when the system refused one.
template <class F>
bool detached(F&& work) {
  try {
    // The constructor throws when no thread can be created. Detaching at once matters because
    // destroying a thread object that is still joinable terminates the process.
    std::thread(std::forward<F>(work)).detach();
    return true;
  } catch (const std::system_error& e) {
    log_warning(kTarget, "could not start a thread for a job: {}", e.what());
    return false;
  }
}

// Reads one output pipe of the job to its end (or a read error) into the job's buffer.
void read_pipe(const std::shared_ptr<Job>& job, system::process::Fd pipe) {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked after the read returns, so a command that stays silent blocks this thread without
    // keeping anyone else from the job's state.
    std::lock_guard lock(job->mutex);
    job->state.append(std::string_view(chunk, static_cast<size_t>(n)));
    job->changed.notify_all();
  }
  std::lock_guard lock(job->mutex);
  // Reached on end of file and on a read error alike, once per reader, so the count goes from 2 to
  // 0 and drain() can rely on it.
  --job->state.open_readers;
  job->changed.notify_all();
}

// Waits for the job's process and publishes its end.
void watch(const std::shared_ptr<Job>& job, system::process::Child child) {
  // Waits without the lock, since this lasts as long as the process does.
  auto status = child.wait();
  std::lock_guard lock(job->mutex);
  // A status that is unknown or carries no exit code falls to the other branch, where `code` keeps
  // its 0; readers of `code` must therefore check for Exited first.
  if (auto code = status.known() ? status.code() : std::nullopt) {
    job->state.run = Run::Exited;
    job->state.code = *code;
  } else {
    job->state.run = Run::Signalled;
  }
  job->changed.notify_all();
  // Still under the lock that covered the change of `run`. A concurrent list() thus either came
  // before, and the end is published here, or comes after and publishes the end itself.
  job->end();
}

// How the job stands, as "job_output" says it.
std::string status_line(const Job& job) {
  // The caller must hold the job's lock, as the fields below change under it.
  const State& s = job.state;
  if (s.running() && s.stop_requested) return fmt::format("[job {} is stopping]", job.id);
  if (s.running()) return fmt::format("[job {} is still running]", job.id);
  // Checked before the exit code, so a command that exits with 0 after being asked to stop still
  // reads as stopped.
  if (s.stop_requested) return fmt::format("[job {} was stopped]", job.id);
  if (s.run == Run::Exited) return fmt::format("[job {} exited with code {}]", job.id, s.code);
  return fmt::format("[job {} was ended by a signal]", job.id);
}

// How the job stands, as "job_list" says it.
std::string state_word(const State& s) {
  if (s.running()) return s.stop_requested ? "stopping" : "running";
  if (s.stop_requested) return "stopped";
  if (s.run == Run::Exited) return fmt::format("exited with code {}", s.code);
  return "ended by a signal";
}

}  // namespace

uint64_t foreground_secs(const Json& arguments) {
  // The type is spelled out because the literal 1 is an int and would not deduce together with the
  // 64-bit values.
  return std::clamp<uint64_t>(whole(arguments, "timeout").value_or(kDefaultTimeoutSecs), 1, kMaxTimeoutSecs);
}

uint64_t wait_ms(const Json& arguments) {
  // A value of 0 passes through: the deadline is then reached at once and a running job is
  // answered without a wait.
  return std::min(whole(arguments, "timeout_ms").value_or(kDefaultWaitMs), kMaxWaitMs);
}

// ---- the state of one job ---------------------------------------------------------------------

std::string State::take_new() {
  // Both offsets count from the job's first byte, so their difference is a position in the buffer.
  // With 1,500,000 bytes dropped, a mark of 1,700,000 starts at 200,000; a mark of 600,000 lies
  // before the buffer, so reading starts at 0 and 900,000 bytes are reported as dropped.
  size_t start = read_mark >= dropped ? static_cast<size_t>(read_mark - dropped) : 0;
  start = std::min(start, buffer.size());
  std::string_view fresh = std::string_view(buffer).substr(start);
  // The bytes held back are no longer part of fresh.size(), so the mark set below stays in front
  // of them.
  if (running()) fresh.remove_suffix(utf8::incomplete_tail(fresh));
  std::string text;
  if (read_mark < dropped) text = fmt::format("[{} earlier bytes were dropped]\n", dropped - read_mark);
  utf8::append_valid(text, fresh);
  // Built from `dropped` rather than by adding to the old mark, since it must also pass the bytes
  // cut unread; otherwise the next read would report them again.
  read_mark = dropped + start + fresh.size();
  return text;
}

void State::append(std::string_view bytes) {
  buffer.append(bytes);
  if (buffer.size() <= kBufferLimit) return;
  // At 2,004,000 bytes this cuts 1,004,000. `dropped` grows by the same amount, so dropped +
  // buffer.size() remains the total ever received, which take_new() depends on.
  size_t cut = buffer.size() - kBufferKeep;
  buffer.erase(0, cut);
  dropped += cut;
}

// ---- one job ----------------------------------------------------------------------------------

BackgroundTask Job::task(TaskStatus status) const {
  return BackgroundTask{.tool_id = call_id, .task_id = id, .kind = "command", .description = command,
                        .status = status, .started_at = started_at};
}

bool Job::stop() {
  {
    std::lock_guard lock(mutex);
    if (!state.running()) return false;
    // Set under the lock while the job is known to run, and before any signal goes out, so the
    // watcher cannot publish the end without seeing it and report Failed instead of Stopped.
    state.stop_requested = true;
  }
  // Done after the lock is released, so the readers and the watcher are not held up meanwhile.
  range.stop(kill_grace);
  return true;
}

void Job::list(const std::string& message_id) {
  std::lock_guard lock(mutex);
  state.listed_in = message_id;
  // Published as Running even when the process has already ended. The watcher's end() did nothing
  // then, because the job was not listed, so the next line makes up for it.
  publish(thread_id, output::events::BackgroundTaskStarted{message_id, task(TaskStatus::Running)});
  if (!state.running()) end();
}

void Job::end() {
  // An unlisted job has no reply to show its end in. The flag keeps the watcher and stop_all()
  // from both publishing.
  if (!state.listed_in || state.ended_published) return;
  state.ended_published = true;
  // The stop request outranks the rest: a command that exits with 0 after it is Stopped, and so is
  // one that still runs when stop_all() gives up waiting.
  TaskStatus status = state.stop_requested                           ? TaskStatus::Stopped
                      : state.running()                              ? TaskStatus::Failed
                      : state.run == Run::Exited && state.code == 0 ? TaskStatus::Done
                                                                     : TaskStatus::Failed;
  publish(thread_id, output::events::BackgroundTaskEnded{*state.listed_in, task(status)});
}

// What an ended job wrote last may still be in its pipes: waits, for a short while at most, until
// both readers have reached the end.
namespace {
void drain(Job& job, std::unique_lock<std::mutex>& lock, const Delays& delays) {
  // The wait releases the lock, which the readers need to append and count down. It is bounded
  // because a process the command left behind can hold the pipe open, and then no end of file
  // comes.
  clock::wait_for(job.changed, lock, delays.drain, [&] { return job.state.open_readers == 0; });
}
}  // namespace

// ---- the tools --------------------------------------------------------------------------------

Result<std::string> Jobs::call(const Publish& publish, const Origin& origin, std::string_view tool,
                               const Json& arguments, const Stopped& stopped) {
  if (tool == "bash") return bash(publish, origin, arguments, stopped);
  if (tool == "job_output") return output(origin, arguments, stopped);
  if (tool == "job_list") return list(origin);
  if (tool == "job_kill") {
    auto job = TRY(find(origin, arguments));
    // Worded as a request because stop() does not wait for the process to end.
    if (job->stop()) return fmt::format("Requested cancellation of job {}", job->id);
    return fmt::format("Job {} had already finished", job->id);
  }
  return fail(fmt::format("Unknown tool {}", tool));
}

Result<std::shared_ptr<Job>> Jobs::find(const Origin& origin, const Json& arguments) {
  auto id = job_id_of(arguments);
  if (!id) return fail("job_id is required");
  auto found = job(*id);
  // A job of another thread gets the same answer as one that does not exist.
  if (!found || found->thread_id != origin.thread_id) return fail(fmt::format("There is no job {}", *id));
  return found;
}

std::shared_ptr<Job> Jobs::job(std::string_view id) {
  auto locked_jobs = jobs_.lock();
  auto it = locked_jobs->find(id);
  // Hands out shared ownership, so the job stays valid after the map's lock is released and even
  // if it is erased meanwhile.
  return it == locked_jobs->end() ? nullptr : it->second;
}

// The job and its threads are set up the same way in every case; going to the background means no
// more than listing the job and returning without waiting further.
Result<std::string> Jobs::bash(const Publish& publish, const Origin& origin, const Json& arguments,
                               const Stopped& stopped) {
  const Json* line = member(arguments, "command");
  if (!line || !line->is_string()) return fail("command is required");
  uint64_t timeout = foreground_secs(arguments);
  std::string command_line = line->get<std::string>();

  auto command = TRY(harness::tools::shell::bash_command(command_line, origin.root));
  auto spawned = system::contained::spawn(command, system::process::Stdio::Null);
  if (!spawned) return fail(fmt::format("Failed to run the command: {}", spawned.error().message));
  auto& [child, range] = *spawned;
  // Both pipes are needed, since `open_readers` starts at 2 and each reader takes off one.
  if (!child.out || !child.err) {
    child.out.reset();
    child.err.reset();
    range.stop(delays.kill_grace);
    return fail("The command's output is unavailable");
  }

  auto job = std::make_shared<Job>();
  // fetch_add returns the old value, so the first id is 1. A number is used up even when its job
  // is erased later, so ids are not reused.
  job->id = std::to_string(counter_.fetch_add(1) + 1);
  job->thread_id = origin.thread_id;
  job->call_id = origin.call_id;
  job->command = std::move(command_line);
  job->range = range;
  job->started_at = system::time::now_ms();
  job->publish = publish;
  job->kill_grace = delays.kill_grace;
  // From here on other threads can find the job. The fields set above are read without its lock,
  // so they must be complete by now and stay unchanged.
  jobs_.with([&](auto& jobs) { jobs.insert_or_assign(job->id, job); });

  // Each closure owns its pipe or the child and shares the job, which therefore lives until its
  // last thread ends, in the registry or not. The watcher comes last, so a failure at any step
  // means it did not start.
  bool started = detached([job, pipe = std::move(child.out)]() mutable { read_pipe(job, std::move(pipe)); }) &&
                 detached([job, pipe = std::move(child.err)]() mutable { read_pipe(job, std::move(pipe)); }) &&
                 detached([job, child = std::move(child)]() mutable { watch(job, std::move(child)); });
  if (!started) {
    // Without its threads nobody would see the job end: stop it rather than let it run unseen.
    jobs_.with([&](auto& jobs) { jobs.erase(job->id); });
    // Without a watcher `run` is still Running, so stop() does go on to stop the process range.
    job->stop();
    return fail("Failed to run the command: no thread could be started to watch it");
  }

  if (flag(arguments, "run_in_background")) {
    job->list(origin.message_id);
    return fmt::format("Started background job {}. Read its output with job_output.", job->id);
  }

  auto deadline = clock::now() + std::chrono::seconds(timeout);
  std::unique_lock lock(job->mutex);
  while (job->state.running()) {
    if (stopped && stopped()) {
      // stop() takes this same mutex, which is not recursive, so it has to be released first.
      lock.unlock();
      job->stop();
      return fail("The turn was stopped, and the command with it");
    }
    if (clock::now() >= deadline) {
      // Moves the read mark, so a later "job_output" continues after the text given here.
      std::string so_far = job->state.take_new();
      lock.unlock();
      // The job may end between the unlock and this call; list() then publishes the start and the
      // end together.
      job->list(origin.message_id);
      std::string text = fmt::format("{}\n\n[still running after {} s; moved to background job {}]",
                                     unicode::trim_end(so_far), timeout, job->id);
      // Without output so far the text would begin with the format's two line breaks.
      return std::string(unicode::trim_start(text));
    }
    // Looks again at each poll: the turn's stop is not told through the job's condition.
    clock::wait_for(job->changed, lock, delays.poll, [&] { return !job->state.running(); });
  }
  drain(*job, lock, delays);
  std::string out = job->state.take_new();
  std::optional<int> code;
  // Stays empty when there is no exit code, which outcome() has to tell apart from a code of 0.
  if (job->state.run == Run::Exited) code = job->state.code;
  lock.unlock();

  // A finished foreground job is forgotten, unless processes in its range still run: it then stays
  // registered so that stop_all() can reach them.
  if (!job->range.running()) jobs_.with([&](auto& jobs) { jobs.erase(job->id); });
  return harness::tools::shell::outcome(out, code);
}

Result<std::string> Jobs::output(const Origin& origin, const Json& arguments, const Stopped& stopped) {
  auto job = TRY(find(origin, arguments));
  std::unique_lock lock(job->mutex);
  if (flag(arguments, "wait")) {
    auto deadline = clock::now() + std::chrono::milliseconds(wait_ms(arguments));
    // A stopped turn ends the wait but not the job, unlike the foreground wait in bash(). Each
    // sleep is cut to the time left, so the deadline is not overshot by a whole poll.
    while (job->state.running() && clock::now() < deadline && !(stopped && stopped()))
      clock::wait_for(job->changed, lock, std::min<clock::Duration>(delays.poll, deadline - clock::now()),
                      [&] { return !job->state.running(); });
  }
  // A job seen ended is read to the end of its output, so its last words come with its status.
  if (!job->state.running()) drain(*job, lock, delays);
  // Text and status are taken under one hold of the lock, so no output can slip in between them.
  std::string out = job->state.take_new();
  std::string status = status_line(*job);
  lock.unlock();
  std::string_view trimmed = unicode::trim_end(out);
  if (trimmed.empty()) return status;
  return fmt::format("{}\n\n{}", trimmed, status);
}

std::string Jobs::list(const Origin& origin) {
  std::vector<std::shared_ptr<Job>> listed;
  jobs_.with([&](auto& jobs) {
    for (const auto& [id, job] : jobs) {
      if (job->thread_id != origin.thread_id) continue;
      std::lock_guard lock(job->mutex);
      // Jobs that are in the foreground, or were stopped there, have no reply and are left out.
      if (job->state.listed_in) listed.push_back(job);
    }
  });
  if (listed.empty()) return "No background jobs";
  // The map orders ids as text, which puts "10" before "9", so they are sorted by value here.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return id_number(a->id) < id_number(b->id); });
  std::string text;
  for (const auto& job : listed) {
    std::string word;
    {
      // The state is read afresh, so a job that ended since the first loop is shown as ended.
      std::lock_guard lock(job->mutex);
      word = state_word(job->state);
    }
    if (!text.empty()) text += '\n';
    text += fmt::format("{}\t{}\t{}", job->id, word, job->command);
  }
  return text;
}

// ---- stopping ---------------------------------------------------------------------------------

std::optional<bool> Jobs::stop_listed(std::string_view thread_id, std::string_view tool_id) {
  std::shared_ptr<Job> found;
  jobs_.with([&](auto& jobs) {
    for (const auto& [id, job] : jobs)
      if (job->thread_id == thread_id && job->call_id == tool_id) {
        // Takes the first match and stops it after the map's lock is gone. `listed_in` is not
        // looked at, so a command still in the foreground matches too.
        found = job;
        break;
      }
  });
  if (!found) return std::nullopt;
  return found->stop();
}

void Jobs::stop_all() {
  // Works on a copy, so the registry is not locked during the wait below.
  std::vector<std::shared_ptr<Job>> all;
  jobs_.with([&](auto& jobs) {
    for (const auto& [id, job] : jobs) all.push_back(job);
  });
  for (const auto& job : all) {
    // A command that ended may have left processes of its own behind in its group.
    if (!job->stop() && job->range.running()) job->range.stop(delays.kill_grace);
  }
  auto any_running = [&] {
    return std::any_of(all.begin(), all.end(), [](const auto& job) {
      std::lock_guard lock(job->mutex);
      return job->state.running();
    });
  };
  // Every stop has been requested by now, so one limit covers all jobs together instead of adding
  // up per job.
  auto deadline = clock::now() + delays.exit_wait;
  while (any_running() && clock::now() < deadline) clock::sleep_for(delays.poll);
  for (const auto& job : all) {
    std::lock_guard lock(job->mutex);
    // Does nothing for a job whose watcher got there first. For one still running it publishes
    // Stopped, and the watcher's later call does nothing.
    job->end();
  }
}

}  // namespace quorbelin::orchestration::tasks::jobs
