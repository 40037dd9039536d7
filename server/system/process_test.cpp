/*
 * Starts real programs such as sh, sleep and cat and checks what comes back: exit status, captured
 * bytes, errno, or the kernel's view under /proc. Small helpers build shell commands, decode
 * signal masks and push bytes through a pipe into a LineReader. Tests of timing and killing use
 * sleeps far longer than the test should take, so a child that ends early or late shows up as a
 * failure. Environment, signal dispositions and working folder belong to the whole process, so
 * what one test sets there is visible to tests run after it in the same process.
 */
#include "system/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "system/processes.h"
#include "system/test_support.h"

namespace quorbelin::system::process {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The script travels as the single argument after -c, so its spaces and quotes reach the shell
// untouched.
Command sh(std::string script) { return Command("/bin/sh").append({"-c"}).arg(std::move(script)); }

TEST(Run, CapturesBothStreamsAndTheExitCode) {
  auto out = run(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->status.code(), 3);
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->status.text(), "exit status: 3");

  // $$ is the shell's own pid, so the shell dies by the signal itself and the status holds a
  // signal rather than an exit code.
  auto killed = run(sh("kill -9 $$"));
  EXPECT_EQ(killed->status.signal(), SIGKILL);
  EXPECT_EQ(killed->status.text(), "signal: 9 (SIGKILL)");
}

TEST(Run, FeedsInputWhileDrainingBothOutputsWithoutDeadlock) {
  std::string input;
  // Just over 2 MiB, well beyond a pipe's default capacity on Linux. tee copies it to both
  // outputs, so it stalls, and stops reading its input, as soon as either output is left
  // undrained.
  for (int i = 0; input.size() < (2u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  auto out = run(sh("tee /dev/stderr"), {.input = input, .timeout = 60s});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->out.size(), input.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(out->out == input && out->err == input);

  // A child that never reads its input: the write ends in EPIPE, not in a dead engine.
  auto ignored = run(sh("exit 0"), {.input = input});
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->status.success());
}

TEST(Run, TimeLimitKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; only killing the group ends the run. The limit
  // leaves a loaded machine time to start the shell and print.
  auto out = run(sh("echo started; sleep 30 & sleep 30").new_process_group(), {.timeout = 2s});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->status.signal(), SIGKILL);
  // Output that arrived before the limit is kept even though the run was killed.
  EXPECT_EQ(out->out, "started\n");
  // The bound lies between the 2 s limit and the 30 s sleeps: waiting for either sleep would
  // overshoot it, while a slow machine still has 18 s to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the run waited for the sleeps";
}

TEST(Spawn, StartErrorsComeBackFromTheChildWithNotFoundApart) {
  TempDir tmp;
  testing::write_file(tmp / "plain", "#!/bin/sh\n");  // not executable
  struct Case {
    Command command;
    int code;
  } cases[] = {
      {Command("quorbelin-no-such-program"), ENOENT},
      {Command((tmp / "missing").native()), ENOENT},
      {Command("/bin/true").dir(tmp / "no-such-folder"), ENOENT},
      {Command((tmp / "plain").native()), EACCES},
      {Command("/bin/true").dir(tmp / "plain"), ENOTDIR},
  };
  // A missing program and a missing working folder both give ENOENT and count as not found. A file
  // without execute permission (EACCES) and a plain file used as the folder (ENOTDIR) must not.
  for (const auto& c : cases) {
    auto child = spawn(c.command);
    ASSERT_FALSE(child) << c.command.display();
    EXPECT_EQ(child.error().code, c.code) << c.command.display();
    EXPECT_EQ(child.error().not_found(), c.code == ENOENT);
  }
  EXPECT_EQ(spawn(Command((tmp / "plain").native())).error().message, "Permission denied (os error 13)");
}

TEST(Spawn, EnvironmentChangesApplyInOrderAndReadBack) {
  ::setenv("QB_KEEP", "kept", 1);
  ::setenv("QB_DROP", "dropped", 1);
  // ${QB_DROP-unset} prints "unset" only when the variable does not exist; one set to an empty
  // string would print nothing. That tells removal apart from emptying.
  Command cmd = sh("echo \"$QB_KEEP|${QB_DROP-unset}|$QB_NEW\"");
  cmd.set_env("QB_NEW", "first").remove_env("QB_DROP").set_env("QB_NEW", "second");
  EXPECT_EQ(cmd.env_change("QB_NEW"), std::optional<std::optional<std::string>>("second"));
  // in_place builds a filled outer optional around an empty inner one, meaning "removed". A bare
  // nullopt would leave the outer one empty, which means "untouched", as for QB_KEEP on the next
  // line.
  EXPECT_EQ(cmd.env_change("QB_DROP"), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  EXPECT_EQ(cmd.env_change("QB_KEEP"), std::nullopt);
  EXPECT_EQ(cmd.child_env("QB_KEEP"), "kept");
  EXPECT_EQ(run(cmd)->out, "kept|unset|second\n");

  // Clearing drops only the inherited base: QB_KEEP vanishes, while the changes recorded earlier
  // still apply, so QB_NEW stays "second".
  cmd.clear_env = true;
  cmd.set_env("PATH", "/usr/bin:/bin");
  EXPECT_EQ(run(cmd)->out, "|unset|second\n");
}

TEST(Spawn, LooksTheProgramUpOnTheChildsPath) {
  TempDir tmp;
  testing::write_script(tmp / "quorbelin-hello", "echo hello from $0");
  // The temporary folder is not on this process's PATH, so the bare name fails here. The next run
  // changes PATH for the child alone and succeeds, and $0 shows the full path that was found.
  EXPECT_TRUE(spawn(Command("quorbelin-hello")).error().not_found());
  auto out = run(Command("quorbelin-hello").set_env("PATH", tmp.path().native()));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "hello from " + (tmp / "quorbelin-hello").native() + "\n");
}

TEST(Spawn, WorkingFolderNullStreamsAndNewSession) {
  TempDir tmp;
  EXPECT_EQ(run(Command("pwd").dir(tmp.path()))->out, tmp.path().native() + "\n");
  auto cat = run(Command("cat"));  // standard input is /dev/null without input
  EXPECT_TRUE(cat->status.success());
  EXPECT_EQ(cat->out, "");

  auto child = spawn(Command("sleep").arg("30").new_session().streams(Stdio::Null, Stdio::Null, Stdio::Null));
  ASSERT_TRUE(child);
  // The child has not been waited for yet, so its pid cannot have passed to another process and
  // this entry is really its own.
  auto seen = processes::read_one(child->pid());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->session, child->pid());
  EXPECT_NE(seen->session, ::getsid(0));
  EXPECT_TRUE(child->kill_group());
  EXPECT_EQ(child->wait().signal(), SIGKILL);
}

// The child's signal state, from its own /proc status: "SigIgn" and "SigBlk" masks.
uint64_t mask(const std::string& status, const std::string& field) {
  // Skips the name, the colon and the tab, then reads 16 hex digits. "SigIgn:\t0000000000000200"
  // gives 0x200, which is bit 9, signal 10 (SIGUSR1 on x86). The field must be present in the
  // text.
  auto at = status.find(field + ":\t");
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

TEST(Spawn, ChildStartsWithDefaultSigpipeAndNoBlockedSignals) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGUSR1, SIG_IGN);
  // A blocked mask normally survives fork and exec, so SIGUSR2 blocked in this thread would show
  // in the child's SigBlk unless starting the child empties the mask.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  auto out = run(Command("cat").arg("/proc/self/status"));
  ASSERT_TRUE(out);
  uint64_t ignored = mask(out->out, "SigIgn");
  // Signal n is bit n - 1 of the mask: SIGPIPE, 13, is bit 12.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_NE(ignored & (1ull << (SIGUSR1 - 1)), 0u);  // other ignored signals stay ignored
  EXPECT_EQ(mask(out->out, "SigBlk"), 0u);
}

TEST(Spawn, PipesOfOneChildNeverLeakIntoAnother) {
  // This child keeps running while the next one starts, so this process holds open pipe ends that
  // the second child could inherit.
  Command holder = Command("sleep").arg("30").streams(Stdio::Pipe, Stdio::Pipe, Stdio::Pipe);
  auto first = spawn(holder);
  ASSERT_TRUE(first);
  std::string listing = run(sh("ls -l /proc/$$/fd"))->out;
  for (const Fd* fd : {&first->in, &first->out, &first->err}) {
    struct stat st {};
    // Both ends of a pipe share one inode number, so searching for this process's end also catches
    // a leaked copy of the child's end.
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(listing.find("pipe:[" + std::to_string(st.st_ino) + "]"), std::string::npos) << listing;
  }
  first->kill();
  first->wait();
}

TEST(Child, WaitsWithATimeLimitAndKillsItsGroup) {
  auto child = spawn(sh("sleep 30 & echo $!; wait").new_process_group().out(Stdio::Pipe));
  ASSERT_TRUE(child);
  LineReader lines(child->out.get());
  // Blocks until the shell has printed the pid of its background sleep, so the grandchild exists
  // before the group is killed. The shell then sits in its own wait, which is why the 50 ms wait
  // below runs out.
  int grandchild = std::stoi(*lines.next());
  EXPECT_EQ(child->wait_for(50ms), std::nullopt);
  EXPECT_TRUE(child->kill_group(SIGKILL));
  auto status = child->wait_for(testing::kStuck);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  // The child was reaped by wait_for, so this answer comes from the stored status, not from the
  // kernel.
  EXPECT_EQ(child->wait(), *status);
  EXPECT_FALSE(child->kill());  // reaped: nothing to signal
  // The grandchild is not this process's child and cannot be waited for here, so its disappearance
  // is polled.
  EXPECT_TRUE(testing::eventually([&] { return !processes::read_one(grandchild); })) << "the grandchild outlived its group";
}

TEST(Child, DroppedChildIsReapedNotLeftAZombie) {
  pid_t pid;
  {
    auto child = spawn(Command("true"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_TRUE(testing::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }))
      << "the dropped child was never reaped";
}

// The kernel ties the parent-death signal to the thread that started the child: a child tied to
// this process must outlive a short-lived thread that asked for it.
TEST(Child, TiedToThisProcessOutlivesTheThreadThatStartedIt) {
  std::optional<Child> child;
  pid_t tid = 0;
  std::thread([&] {
    tid = ::gettid();
    auto started = spawn(Command("sleep").arg("1000").streams(Stdio::Null, Stdio::Null, Stdio::Null).dies_with_parent());
    // A failed ASSERT inside the lambda leaves only the lambda, so the test body checks the child
    // again after the join.
    ASSERT_TRUE(started);
    // Moved out before the thread ends; left in the local variable, the Child would be dropped
    // here and handed to a detached reaper.
    child = std::move(*started);
  }).join();
  ASSERT_TRUE(child);
  // Gone from the task list only after its exit told its children's kernel side (and sent the
  // signal, had the child been tied to it).
  auto task = stdfs::path("/proc/self/task") / std::to_string(tid);
  ASSERT_TRUE(testing::eventually([&] { return !stdfs::exists(task); })) << "the thread never ended";
  EXPECT_FALSE(child->try_wait()) << "the child ended with the thread that started it";
  child->kill();
  EXPECT_EQ(child->wait().signal(), SIGKILL);
}

TEST(Child, TiedToThisProcessEndsWhenTheProcessIsKilled) {
  // A process that starts a tied child, tells its pid and waits to be killed. Forked before this
  // test process started any child or thread of its own.
  int to_parent[2];
  // Close-on-exec keeps the write end out of the sleep. Once this process closes its own copy,
  // only the middle process holds one, so its early death ends the read below instead of blocking
  // it.
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  pid_t middle = ::fork();
  if (middle == 0) {
    auto started = spawn(Command("sleep").arg("1000").streams(Stdio::Null, Stdio::Null, Stdio::Null).dies_with_parent());
    // A failed start sends -1, which the check that pid is above 0 turns into a test failure.
    pid_t pid = started ? started->release() : -1;
    [[maybe_unused]] auto n = ::write(to_parent[1], &pid, sizeof pid);
    // pause returns after a handled signal, so the loop keeps the forked copy from ever running on
    // into the test code below.
    for (;;) ::pause();
  }
  ::close(to_parent[1]);
  pid_t pid = -1;
  ASSERT_EQ(::read(to_parent[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ASSERT_GT(pid, 0);
  // Recorded while the middle process is still alive, since the tied child may vanish right after
  // the kill. The result is asserted only after the middle process is killed and reaped, so a
  // failure leaves none behind.
  auto tied = processes::read_one(pid);
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  ::close(to_parent[0]);
  ASSERT_TRUE(tied);
  // A pid can be reused, so a process with the same number but another start time also counts as
  // gone.
  auto gone = [&] {
    auto now = processes::read_one(pid);
    return !now || now->start != tied->start;
  };
  EXPECT_TRUE(testing::eventually(gone)) << "the tied child " << pid << " outlived the process that started it";
}

std::vector<std::string> read_lines(std::string_view bytes, size_t max_line, std::vector<bool>* cut = nullptr) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Written from a second thread because the input may exceed the pipe's capacity, and a write
  // before any reading would then block forever. Closing the write end gives the reader its end of
  // input.
  std::thread writer([&] {
    EXPECT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(p[1]);
  });
  LineReader reader(p[0], max_line);
  std::vector<std::string> lines;
  while (auto line = reader.next()) {
    lines.push_back(*line);
    // last_cut describes the line just returned, so it is taken before the next call to next().
    if (cut) cut->push_back(reader.last_cut());
  }
  writer.join();
  ::close(p[0]);
  return lines;
}

TEST(LineReader, BoundsLinesAndMakesThemValidText) {
  std::vector<bool> cut;
  std::string long_line(200000, 'x');
  // The first long line is cut to 100000 bytes and its other half skipped up to the line feed, so
  // "after" arrives whole. The final line has no line feed and is cut the same way, losing its
  // "y".
  auto lines = read_lines("a\r\n\nb\xff\n" + long_line + "\nafter\n" + long_line + "y", 100000, &cut);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "b\uFFFD");
  EXPECT_EQ(lines[3], std::string(100000, 'x'));
  EXPECT_EQ(lines[4], "after");
  EXPECT_EQ(lines[5], std::string(100000, 'x'));
  EXPECT_EQ(cut, (std::vector<bool>{false, false, false, true, false, true}));
  EXPECT_EQ(read_lines("last without newline", 100), std::vector<std::string>{"last without newline"});
  EXPECT_EQ(read_lines("first\nlast without newline", 100), (std::vector<std::string>{"first", "last without newline"}));
  // A cut never splits a character.
  EXPECT_EQ(read_lines("\xC3\xA9\xC3\xA9\n", 3), std::vector<std::string>{"\xC3\xA9"});
}

TEST(FindExecutable, TakesTheFirstExecutableFileOnThePath) {
  TempDir tmp;
  testing::write_file(tmp / "a/tool", "");  // not executable
  testing::write_script(tmp / "b/tool", "");
  testing::write_script(tmp / "c/tool", "");
  stdfs::create_directories(tmp / "d/tool");  // a folder
  std::string path = (tmp / "a").native() + ":" + (tmp / "d").native() + ":" + (tmp / "b").native() + ":" +
                     (tmp / "c").native();
  // Folder a holds a file without execute permission and d holds a directory, which has execute
  // bits but is no regular file. Both are passed over, and b wins over c by order.
  EXPECT_EQ(find_executable("tool", path), tmp / "b/tool");
  EXPECT_EQ(find_executable("nothing", path), std::nullopt);
  // A name with a slash ignores the search path, so an empty one does no harm.
  EXPECT_EQ(find_executable((tmp / "c/tool").native(), ""), tmp / "c/tool");
  stdfs::current_path(tmp.path());
  EXPECT_EQ(find_executable("tool", "b"), tmp / "b/tool");  // relative folders from the working folder
}

}  // namespace
}  // namespace quorbelin::system::process
