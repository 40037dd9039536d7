// Child processes: the one place in the engine that starts programs.
//
//   auto out = TRY(process::run(host::host_command("git").arg("status").dir(root),
//                               {.timeout = std::chrono::seconds(30)}));
//   if (!out.status.success()) return fail(out.err_text());
//
//   process::Command cmd("claude");
//   cmd.append({"-p", "--output-format", "stream-json"}).set_env("NO_COLOR", "1")
//      .in(process::Stdio::Pipe).out(process::Stdio::Pipe).new_session();
//   process::Child child = TRY(process::spawn(cmd));      // StartError: errno, "not found" apart
//   process::LineReader lines(child.out.get());
//   while (auto line = lines.next()) ...                    // bounded, valid UTF-8
//   if (!child.wait_for(5s)) child.kill_group();
//
// A Command is a plain value: every field below is public, documented with its default, and can be
// read back (the systemd wrapper copies the environment changes and the working folder of the
// command it wraps). Arguments are an argument vector; no shell is involved unless the program is
// one. The program starts through clone(CLONE_VM | CLONE_VFORK) like posix_spawn, so starting a child
// costs the same in a large process as in a small one, and it can still run the pre-exec steps.
//
// Guarantees for every child: every descriptor the engine opens is close-on-exec, so a child gets
// only its three standard streams; signals with handlers are reset to their defaults, SIGPIPE is
// default even though the engine ignores it, and the signal mask is empty. Starting a child the
// first time makes this process ignore SIGPIPE (unless it handles it), so a child that closes its
// input turns a write into EPIPE, not a dead engine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelin::system::process {

// What a standard stream of the child is connected to.
enum class Stdio {
  Inherit,  // this process's own stream
  Null,     // /dev/null
  Pipe,     // a pipe whose other end is Child::in / out / err
};

// Where the child stands among process groups and sessions.
enum class Group {
  Inherit,          // this process's group and session
  NewProcessGroup,  // leads a new process group (its pid is the group id): stop it with kill_group
  NewSession,       // leads a new session and group: no controlling terminal
};

// A step run in the child after its streams, group and working folder are set and just before the
// program starts. It runs in a vfork-style child that shares memory with this process: it must be
// async-signal-safe (raw system calls; no allocation, no locks, no C++ exceptions).
using PreExec = void (*)();

// One change to the child's environment: set to `value`, or removed when `value` is nullopt.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvChange&) const = default;
};

struct Command {
  // The program: a path (anything with a "/", relative to the child's working folder) or a name
  // looked up on the PATH the child will see (after `env_changes`). Also the child's argv[0].
  std::string program;
  // argv[1...]. Default: none.
  std::vector<std::string> args;
  // Applied in order over the base environment; a later change to the same name wins.
  std::vector<EnvChange> env_changes;
  // The base environment is empty instead of this process's environment. Default: false.
  bool clear_env = false;
  // The child's working folder. Default: this process's.
  std::optional<std::filesystem::path> cwd;
  // Standard streams. Default: inherited (run() pipes stdout and stderr itself).
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Default: this process's group and session.
  Group group = Group::Inherit;
  // Steps run in the child in order before the program starts. Default: none.
  std::vector<PreExec> pre_exec;
  // The child is killed (SIGKILL) when this process ends, however it ends; a child whose parent
  // has already gone by the time it starts exits at once. The kernel sends that signal when the
  // *thread* that started the child ends, so such children are started on one thread of the
  // process layer that lives as long as the process. Default: false.
  bool die_with_parent = false;
  // The slave side of a pseudo-terminal the child runs on: it leads a new session with this as its
  // controlling terminal and as all three standard streams (the stream settings and `group` are then
  // not used). The descriptor stays this process's own. Default: none.
  std::optional<int> terminal;

  Command() = default;
  explicit Command(std::string program) : program(std::move(program)) {}

  Command& arg(std::string a);
  Command& append(std::initializer_list<std::string_view> more);
  Command& append(const std::vector<std::string>& more);
  Command& set_env(std::string name, std::string value);
  Command& remove_env(std::string name);
  Command& dir(std::filesystem::path folder);
  Command& in(Stdio s) { return stdin_mode = s, *this; }
  Command& out(Stdio s) { return stdout_mode = s, *this; }
  Command& err(Stdio s) { return stderr_mode = s, *this; }
  Command& streams(Stdio in, Stdio out, Stdio err);
  Command& new_process_group() { return group = Group::NewProcessGroup, *this; }
  Command& new_session() { return group = Group::NewSession, *this; }
  Command& before_exec(PreExec step) { return pre_exec.push_back(step), *this; }
  Command& dies_with_parent() { return die_with_parent = true, *this; }
  Command& on_terminal(int slave) { return terminal = slave, *this; }

  // The last change made to `name`: nullopt when untouched; a value, or nullopt inside for removal.
  std::optional<std::optional<std::string>> env_change(std::string_view name) const;
  // The value `name` will have in the child (this process's value unless changed or cleared).
  std::optional<std::string> child_env(std::string_view name) const;
  // "program arg arg", for messages.
  std::string display() const;
};

// How a child ended, as waitpid reports it.
class ExitStatus {
 public:
  ExitStatus() = default;  // unknown: the child was reaped by someone else
  explicit ExitStatus(int raw) : raw_(raw), known_(true) {}
  bool known() const { return known_; }
  bool success() const;
  std::optional<int> code() const;    // the exit code when it exited
  std::optional<int> signal() const;  // the signal that killed it
  int raw() const { return raw_; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;

 private:
  int raw_ = 0;
  bool known_ = false;
};

// Why a child could not start; reported from the child itself when exec or a setup step failed.
struct StartError {
  int code = 0;         // errno of the failing step
  std::string message;  // the operating system's text: "No such file or directory (os error 2)"
  // No such program, or no such working folder.
  bool not_found() const { return code == ENOENT; }
};

// An owned file descriptor (close-on-exec), closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);
  // Closes now and reports whether the close succeeded: a late write error of a file surfaces here.
  bool close();

 private:
  int fd_ = -1;
};

// A started child. Not shared between threads, except that kill and kill_group may be called while
// another thread waits. Dropped before it was waited for, it is reaped on a detached thread (it is
// not killed), so no zombie stays behind.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // This process's ends of the pipes (empty when that stream was not Stdio::Pipe).
  Fd in;   // write: the child's standard input; reset() it to send end of input
  Fd out;  // read: its standard output
  Fd err;  // read: its standard error

  pid_t pid() const { return pid_; }
  bool leads_group() const { return leads_group_; }
  std::optional<ExitStatus> exit_status() const { return status_; }

  ExitStatus wait();                    // blocks until it ends; returns the same status again later
  // Blocks until it has ended but leaves it unreaped: until wait() its pid, and the id of the group
  // it leads, cannot be given to another process, so signalling its group stays safe. False when
  // it was reaped already or cannot be waited for.
  bool wait_until_exited();
  std::optional<ExitStatus> try_wait();  // nullopt while it runs
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);  // nullopt when time ran out

  // Signals the child (through its pidfd, so a reused pid is never hit); false once it was reaped.
  bool kill(int sig = SIGKILL);
  // Signals the child's whole process group when it leads one (grandchildren included, even after
  // the child itself was reaped); a child without a group of its own gets only kill(sig).
  bool kill_group(int sig = SIGKILL);

  // Forgets the child without reaping it; the caller owns the pid from now on.
  pid_t release();

 private:
  friend std::expected<Child, StartError> spawn(const Command&);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool leads_group_ = false;
  std::optional<ExitStatus> status_;
};

std::expected<Child, StartError> spawn(const Command& command);

// Held for as long as no child may be started: a child holds a copy of every descriptor open at its
// start until its program runs, close-on-exec ones included, so a program file being written while
// another thread starts a child stays open for writing in that child, and running the file then
// fails with "Text file busy". Whoever writes a file it will run holds this while the file is open.
class NoStarts {
 public:
  NoStarts();

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

struct RunOptions {
  // Written to the child's standard input while its output is read (never all input first).
  // Without it the child's standard input is /dev/null.
  std::optional<std::string> input;
  // After this, the child (its whole group when it leads one) gets SIGKILL and Output::timed_out is
  // set. Default: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes kept of each output stream; the rest is read and dropped. Default: all.
  size_t max_output = SIZE_MAX;
};

struct Output {
  ExitStatus status;
  std::string out;  // the bytes of standard output, as the child wrote them
  std::string err;
  bool timed_out = false;
  // The texts, made valid UTF-8 (invalid sequences become U+FFFD).
  std::string out_text() const;
  std::string err_text() const;
};

// Runs the command to its end, capturing standard output and standard error concurrently (the
// command's own stream settings for them are replaced by pipes).
std::expected<Output, StartError> run(const Command& command, const RunOptions& options = {});

// Runs the command with its own stream settings and waits for it; with a limit, the child (its
// group when it leads one) is killed when the limit passes and the status is that of the kill.
std::expected<ExitStatus, StartError> run_status(const Command& command,
                                                 std::optional<std::chrono::milliseconds> limit = {});

// How a LineReader treats what it reads.
struct LineOptions {
  // The longest line kept, in bytes. Default: 16 MiB.
  size_t max_line = 16 << 20;
  // A longer line is dropped whole (and counted in dropped()) instead of cut at max_line.
  // Default: cut.
  bool drop_long = false;
  // A carriage return before the line feed stays part of the line. Default: removed.
  bool keep_carriage_return = false;
};

// Reads lines from a child's output without letting one line grow without bound.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = 16 << 20) : LineReader(fd, LineOptions{.max_line = max_line}) {}
  LineReader(int fd, LineOptions options) : fd_(fd), options_(options) {}
  // The next line without its line feed (and, unless kept, a carriage return before it), made
  // valid UTF-8. A line longer than max_line is cut there (on a character boundary) and the rest of
  // it is skipped, and last_cut() tells; with drop_long it is skipped whole. A last line without a
  // line feed is returned too. nullopt at the end of the input or on a read error (reads
  // interrupted by a signal are retried).
  std::optional<std::string> next();
  bool last_cut() const { return cut_; }
  // How many over-long lines were dropped so far (drop_long only).
  uint64_t dropped() const { return dropped_; }

 private:
  bool fill();
  int fd_;
  LineOptions options_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scanned_ = 0;  // buf_[pos_, scanned_) is known to hold no line feed
  bool eof_ = false;
  bool cut_ = false;
  bool skipping_ = false;
  uint64_t dropped_ = 0;
};

// The first executable regular file named `name` in the ":"-separated folders of `search_path`
// (relative folders, and the empty entry, taken from the current working folder). A name with a
// "/" is checked as it stands.
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view search_path);

// The longest single argument (or environment entry) Linux passes to a program: 32 pages of 4 KiB,
// the terminating NUL included. A longer one makes starting the program fail with E2BIG.
inline constexpr size_t kMaxArgumentBytes = 131'072;
inline constexpr bool fits_argument(std::string_view text) { return text.size() < kMaxArgumentBytes; }

}  // namespace quorbelin::system::process
