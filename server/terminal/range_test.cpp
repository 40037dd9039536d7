#include "terminal/range.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/uuid.h"
#include "system/test_support.h"
#include "terminal/test_shell.h"

namespace quorbelin::terminal::range {
namespace {

namespace stdfs = std::filesystem;
using system::testing::eventually;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;

// A child of the test, reaped when the test ends (or sooner, by `gone`).
class Child {
 public:
  explicit Child(const char* script) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", script, nullptr);
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  Process record() const {
    std::optional<Process> p;
    EXPECT_TRUE(eventually([&] { return (p = system::processes::read_one(pid_)).has_value(); }));
    return p.value_or(Process{});
  }
  // Whether it has ended (then it is reaped).
  bool gone() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

std::string shell_file(const Process& p) { return std::to_string(p.pid) + "\n" + p.start; }

TEST(Range, NamesRunsAndTerminalFolders) {
  ASSERT_TRUE(instance());
  EXPECT_TRUE(instance()->starts_with(std::to_string(::getpid()) + "-"));
  EXPECT_EQ(encode("12 34:a-Z"), "12_34_a_Z");
  TempDir cache;
  auto folder = create_dir(cache.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), cache / "shells" / *instance());
  EXPECT_TRUE(uuid::is_v4(folder->filename().string()));
  EXPECT_EQ(system::testing::mode_of(*folder), 0700u);
  EXPECT_EQ(read_file(folder->parent_path() / "boot"), boot_id().value());
  EXPECT_NE(create_dir(cache.path()), folder);
  record(*folder, Process{42, 1, 42, "777"});
  EXPECT_EQ(read_file(*folder / "shell"), "42\n777");
  EXPECT_EQ(system::testing::mode_of(*folder / "shell"), 0600u);
}

TEST(Range, JoinsListsAndNamesWhatIsLeft) {
  std::vector<Process> list{{1, 0, 1, "5"}, {2, 1, 1, "6"}};
  join(list, {{2, 1, 1, "6"}, {2, 1, 1, "9"}, {3, 1, 1, "7"}});  // same pid, other start: another process
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].start, "9");
  EXPECT_EQ(still_running({{48, 0, 0, "1"}, {49, 0, 0, "2"}}), "Could not end the terminal's processes 48, 49");
}

TEST(Range, WaitsForProcessesToEnd) {
  Child quick("exec sleep 1000");
  Process p = quick.record();
  EXPECT_EQ(wait_for({p}).size(), 1u);  // still there after the second
  ::kill(quick.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return quick.gone(); }));
  EXPECT_TRUE(wait_for({p}).empty());
}

class Sweep : public ::testing::Test {
 protected:
  // A run folder of a dead run (this process's id with another start time) made in this boot.
  stdfs::path dead_run(std::string name = {}) {
    if (name.empty()) name = std::to_string(::getpid()) + "-0";
    stdfs::path run = cache_ / "shells" / name;
    stdfs::create_directories(run);
    write_file(run / "boot", boot_id().value());
    return run;
  }
  stdfs::path terminal(const stdfs::path& run, std::string_view shell) {
    stdfs::path folder = run / uuid::v4();
    stdfs::create_directories(folder);
    write_file(folder / "shell", shell);
    return folder;
  }
  TempDir cache_;
};

TEST_F(Sweep, EndsAShellThatStillRunsAndDeletesItsFolders) {
  // The shell leads its own session and has a job that ignores TERM.
  TempDir scratch;
  std::string job_file = (scratch / "job").string();
  Child shell(("exec setsid sh -c 'trap \"\" TERM; sleep 1000 & trap - TERM; echo $! > " + job_file + "; wait'").c_str());
  Process leader = shell.record();
  ASSERT_TRUE(eventually([&] { return !read_file(job_file).empty(); }));
  auto job = system::processes::read_one(std::stoi(read_file(job_file)));
  ASSERT_TRUE(job);
  system::testing::capture_logs();
  stdfs::path run = dead_run();
  terminal(run, shell_file(leader));
  sweep(cache_.path());
  EXPECT_TRUE(eventually([&] { return shell.gone(); }));
  EXPECT_FALSE(system::processes::read_one(job->pid));  // the job that ignored TERM too
  EXPECT_FALSE(stdfs::exists(run));
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : system::testing::captured_logs())
      if (line.message.starts_with("ending what a terminal left running when Quorbelin was killed: " +
                                   std::to_string(leader.pid)))
        return true;
    return false;
  }));
}

TEST_F(Sweep, EndsWhatADeadShellsSessionLeftButNothingOlder) {
  // A shell that left a job in its session and exited: the job's session id names the dead shell.
  TempDir scratch;
  Child launcher(("setsid sh -c 'echo $$ > " + (scratch / "sid").string() + "; sleep 1000 & exit' ").c_str());
  ASSERT_TRUE(eventually([&] { return stdfs::exists(scratch / "sid") && !read_file(scratch / "sid").empty(); }));
  int32_t sid = std::stoi(read_file(scratch / "sid"));
  std::vector<Process> members;
  ASSERT_TRUE(eventually([&] {
    members = system::processes::read_all().session(sid);
    return members.size() == 1 && members[0].pid != sid;
  }));
  Process job = members[0];

  // Recorded as started after the job: the job is older than that shell, and is left alone.
  stdfs::path run = dead_run();
  terminal(run, std::to_string(sid) + "\n" + std::to_string(std::stoull(job.start) + 100000));
  sweep(cache_.path());
  EXPECT_FALSE(stdfs::exists(run));
  EXPECT_TRUE(system::processes::read_one(job.pid));

  // Recorded as started before it: the job is what the shell left, and ends.
  run = dead_run();
  terminal(run, std::to_string(sid) + "\n" + job.start);
  sweep(cache_.path());
  EXPECT_FALSE(stdfs::exists(run));
  EXPECT_TRUE(eventually([&] { return !system::processes::read_one(job.pid); }));
  system::processes::signal(job, SIGKILL);  // in case the sweep missed it
}

TEST_F(Sweep, TouchesNothingThatIsNotProvablyALeftover) {
  Child bystander("exec setsid sleep 1000");
  Process p = bystander.record();
  Process reused = p;
  reused.start += "1";  // the pid now belongs to another process

  stdfs::path reused_run = dead_run();
  terminal(reused_run, shell_file(reused));
  stdfs::path no_dash = cache_ / "shells" / "12345";
  stdfs::path not_number = cache_ / "shells" / "x-1";
  stdfs::path live = cache_ / "shells" / (std::to_string(p.pid) + "-" + encode(p.start));
  stdfs::path own = cache_ / "shells" / *instance();
  for (const auto& folder : {no_dash, not_number, live, own}) terminal(folder, shell_file(p));
  stdfs::path earlier_boot = cache_ / "shells" / (std::to_string(::getpid()) + "-1");
  terminal(earlier_boot, shell_file(p));
  write_file(earlier_boot / "boot", "an earlier boot");
  stdfs::path broken = terminal(dead_run(std::to_string(::getpid()) + "-2"), "not a pid\n1");

  sweep(cache_.path());
  EXPECT_FALSE(stdfs::exists(reused_run));
  EXPECT_FALSE(stdfs::exists(earlier_boot));
  EXPECT_FALSE(stdfs::exists(broken.parent_path()));
  for (const auto& folder : {no_dash, not_number, live, own}) EXPECT_TRUE(stdfs::exists(folder)) << folder;
  EXPECT_FALSE(bystander.gone());
  EXPECT_TRUE(system::processes::read_one(p.pid));
}

}  // namespace
}  // namespace quorbelin::terminal::range

namespace quorbelin::terminal::range {
namespace {

// A real bash on a pseudo-terminal of the test's own, with prompt hooks, a temporary HOME and a
// waiter that marks the term exited as the pump's waiter does.
class PtyShell {
 public:
  PtyShell() {
    stdfs::create_directories(dir_ / "home");
    stdfs::create_directories(dir_ / "private");
    write_file(dir_ / "home" / ".bashrc", "PS1='$ '\n");
    Launch start{"/bin/bash", {"-i"}, dir_.path(), {{"HOME", (dir_ / "home").string()}, {"PATH", "/usr/bin:/bin"}}};
    term.activity = activity::prepare(start, dir_ / "private");
    shell_.emplace(start);
    pid_t pid = shell_->pid();
    term.master_fd = shell_->master();
    term.pid = pid;
    EXPECT_TRUE(eventually([&] { return (term.shell = system::processes::read_one(pid)).has_value(); }));
    waiter_ = std::thread([this, pid] {
      ::waitpid(pid, nullptr, 0);
      term.exited = true;
    });
  }
  ~PtyShell() {
    if (!term.exited) ::kill(*term.pid, SIGKILL);
    waiter_.join();
  }
  void type(std::string_view text) { shell_->type(text); }
  void drain() { shell_->drain(); }
  bool judged(Activity want) {
    return eventually([&] {
      drain();
      return inspect(term).first == want;
    });
  }
  // Runs `command` in the background and answers the job's process.
  Process job(const std::string& command) {
    std::string file = (dir_ / "job").string();
    stdfs::remove(file);
    type(command + " & echo $! > " + file + "\n");
    std::optional<Process> p;
    EXPECT_TRUE(eventually([&] {
      drain();
      std::string text = read_file(file);
      return text.ends_with("\n") && (p = system::processes::read_one(std::stoi(text))).has_value();
    }));
    return p.value_or(Process{});
  }
  Term term;

 private:
  TempDir dir_;
  std::optional<testing::ShellOnPty> shell_;
  std::thread waiter_;
};

TEST(RangeOfARealShell, CloseEndsAJobThatIgnoresTermThenTheShell) {
  PtyShell shell;
  ASSERT_TRUE(shell.judged(Activity::Idle));
  Process job = shell.job("(trap '' TERM; exec sleep 1000)");
  auto closed = close(shell.term);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(shell.term.exited);
  EXPECT_FALSE(system::processes::read_one(job.pid));
}

TEST(RangeOfARealShell, InspectFollowsTheShellAndItsMark) {
  PtyShell shell;
  ASSERT_TRUE(shell.judged(Activity::Idle));
  auto [now, mark] = inspect(shell.term);
  EXPECT_EQ(inspect(shell.term).second, mark);  // nothing happened
  shell.term.activity->invalidate();            // a keystroke
  EXPECT_EQ(inspect(shell.term), std::pair(Activity::Unknown, mark + 1));
  shell.type("\n");
  ASSERT_TRUE(shell.judged(Activity::Idle));

  shell.type("sleep 1000\n");  // a program holds the foreground
  ASSERT_TRUE(shell.judged(Activity::Busy));
  // The shell's child counts as busy from its fork, but until it has become sleep it still has the
  // shell's own interrupt handler, which would take the ^C and leave sleep running.
  EXPECT_TRUE(eventually([&] {
    pid_t foreground = ::tcgetpgrp(shell.term.master_fd);
    return foreground > 0 && read_file("/proc/" + std::to_string(foreground) + "/comm") == "sleep\n";
  }));
  shell.type("\x03");
  ASSERT_TRUE(shell.judged(Activity::Idle));
  kill(shell.term);
  EXPECT_TRUE(eventually([&] { return shell.term.exited.load(); }));
}

TEST(RangeOfARealShell, AnExitedShellsLeftoverKeepsItBusy) {
  PtyShell shell;
  ASSERT_TRUE(shell.judged(Activity::Idle));
  Process job = shell.job("sleep 1000");
  shell.type("disown; exit\n");
  ASSERT_TRUE(eventually([&] { return shell.term.exited.load(); }));
  EXPECT_EQ(inspect(shell.term).first, Activity::Busy);
  system::processes::signal(job, SIGKILL);
  EXPECT_TRUE(eventually([&] { return inspect(shell.term).first == Activity::Idle; }));
}

}  // namespace
}  // namespace quorbelin::terminal::range
