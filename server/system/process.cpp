#include "system/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/utf8.h"
#include "system/os_error.h"

extern char** environ;

namespace quorbelin::system::process {
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- Command --------------------------------------------------------------------------------

Command& Command::arg(std::string a) {
  args.push_back(std::move(a));
  return *this;
}

Command& Command::append(std::initializer_list<std::string_view> more) {
  for (auto a : more) args.emplace_back(a);
  return *this;
}

Command& Command::append(const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return *this;
}

Command& Command::set_env(std::string name, std::string value) {
  env_changes.push_back({std::move(name), std::move(value)});
  return *this;
}

Command& Command::remove_env(std::string name) {
  env_changes.push_back({std::move(name), std::nullopt});
  return *this;
}

Command& Command::dir(stdfs::path folder) {
  cwd = std::move(folder);
  return *this;
}

Command& Command::streams(Stdio i, Stdio o, Stdio e) {
  stdin_mode = i;
  stdout_mode = o;
  stderr_mode = e;
  return *this;
}

std::optional<std::optional<std::string>> Command::env_change(std::string_view name) const {
  for (auto it = env_changes.rbegin(); it != env_changes.rend(); ++it)
    if (it->name == name) return it->value;
  return std::nullopt;
}

std::optional<std::string> Command::child_env(std::string_view name) const {
  if (auto change = env_change(name)) return *change;
  if (clear_env) return std::nullopt;
  std::string key(name);
  const char* v = std::getenv(key.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string Command::display() const {
  std::string text = program;
  for (const auto& a : args) text.append(" ").append(a);
  return text;
}

// ---- ExitStatus -----------------------------------------------------------------------------

bool ExitStatus::success() const { return known_ && WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (known_ && WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (known_ && WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::string ExitStatus::text() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    const char* abbrev = sigabbrev_np(*s);
    return fmt::format("signal: {}{}{}", *s, abbrev ? fmt::format(" (SIG{})", abbrev) : "",
                       WCOREDUMP(raw_) ? " (core dumped)" : "");
  }
  return known_ ? fmt::format("unrecognized wait status: {}", raw_) : "unknown exit status";
}

// ---- Fd -------------------------------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool Fd::close() {
  int fd = release();
  return fd >= 0 && ::close(fd) == 0;
}

// ---- program lookup -------------------------------------------------------------------------

namespace {

bool is_executable_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && ::access(path, X_OK) == 0;
}

}  // namespace

std::optional<stdfs::path> find_executable(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (is_executable_file(p.c_str())) return stdfs::path(p);
    return std::nullopt;
  }
  std::error_code ec;
  stdfs::path cwd = stdfs::current_path(ec);
  if (ec) cwd.clear();
  size_t i = 0;
  while (i <= search_path.size()) {
    size_t j = search_path.find(':', i);
    if (j == std::string_view::npos) j = search_path.size();
    stdfs::path folder(std::string(search_path.substr(i, j - i)));
    if (!folder.is_absolute()) folder = cwd / folder;
    stdfs::path candidate = folder / std::string(name);
    if (is_executable_file(candidate.c_str())) return candidate;
    i = j + 1;
  }
  return std::nullopt;
}

// ---- spawn ----------------------------------------------------------------------------------

namespace {

// Everything the child needs, prepared by the parent: the child shares this memory (CLONE_VM)
// and only reads it, except `error`, which it sets when a step fails before exec.
struct Setup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int fds[3];
  Group group;
  int tty;  // the controlling terminal to take, or -1
  const PreExec* steps;
  size_t step_count;
  int report_fd;  // where a child that does not share memory reports `error`; -1 otherwise
  pid_t parent;   // the process whose end kills the child; 0 when its end does not
  volatile int error;
};

// Runs in the child on its own stack while the parent thread is suspended (CLONE_VFORK), until
// exec or _exit. Only async-signal-safe calls; not instrumented, since it shares the parent's
// memory and runs before any of the sanitizers' per-thread state could exist.
__attribute__((no_sanitize("address", "thread", "undefined"))) int child_main(void* arg) {
  auto* s = static_cast<Setup*>(arg);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool handled = old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
    if (handled || (sig == SIGPIPE && old.sa_handler == SIG_IGN)) {
      struct sigaction dfl;
      std::memset(&dfl, 0, sizeof dfl);
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) goto failed;
  if (s->group == Group::NewSession && ::setsid() < 0) goto failed;
  if (s->group == Group::NewProcessGroup && ::setpgid(0, 0) != 0) goto failed;
  if (s->tty >= 0 && ::ioctl(s->tty, TIOCSCTTY, 0) != 0) goto failed;
  for (int i = 0; i < 3; ++i) {
    if (s->fds[i] >= 0 && ::dup2(s->fds[i], i) < 0) goto failed;
  }
  if (s->cwd && ::chdir(s->cwd) != 0) goto failed;
  if (s->parent != 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) goto failed;
    // The parent may have ended before the signal was asked for: then nobody would send it.
    if (::getppid() != s->parent) ::_exit(127);
  }
  for (size_t i = 0; i < s->step_count; ++i) s->steps[i]();
  ::execve(s->path, s->argv, s->envp);
failed:
  int err = errno;
  s->error = err;
  if (s->report_fd >= 0 && ::write(s->report_fd, &err, sizeof err) < 0) {
    // Nothing left to tell it with; the parent sees exit status 127.
  }
  ::_exit(127);
}

constexpr size_t kChildStack = 256 * 1024;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer runs its fork hooks inside the child of clone(), which corrupts its own state when
// that child shares this memory; under it (and only there) the child is a real fork that reports a
// failed start through a close-on-exec pipe.
pid_t start_child(Setup& setup, int& pidfd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  setup.report_fd = report[1];
  pid_t pid = ::fork();
  if (pid == 0) child_main(&setup);
  int fork_errno = errno;
  ::close(report[1]);
  if (pid > 0) {
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n == sizeof err) setup.error = err;
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  ::close(report[0]);
  errno = fork_errno;
  return pid;
}
#else
// Like posix_spawn: the child runs on a stack of its own in this memory and this thread waits
// (CLONE_VFORK) until it has called exec or exited, so `setup.error` is final when clone returns.
pid_t start_child(Setup& setup, int& pidfd) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  char* top = static_cast<char*>(stack) + kChildStack;
  int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  pid_t pid = ::clone(child_main, top, flags | CLONE_PIDFD, &setup, &pidfd);
  if (pid < 0 && errno == EINVAL) {  // a kernel without pidfds
    pidfd = -1;
    pid = ::clone(child_main, top, flags, &setup);
  }
  int clone_errno = errno;
  ::munmap(stack, kChildStack);
  errno = clone_errno;
  return pid;
}
#endif

std::shared_mutex& start_mutex() {
  static auto* mutex = new std::shared_mutex;
  return *mutex;
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

StartError start_error(int code) { return StartError{code, os_error_text(code)}; }

// A close-on-exec descriptor numbered 3 or above, so that the child's dup2 onto 0, 1 and 2 never
// overwrites another of its streams (this process may have closed its own standard streams).
int lift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The child's environment when it differs from this process's: this process's variables in their
// order (unless cleared), each change applied in turn.
struct Environment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;

  Environment(const Command& c) {
    std::unordered_map<std::string, size_t> index;
    std::vector<std::optional<std::string>> slots;
    if (!c.clear_env) {
      for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string name(entry.substr(0, entry.find('=')));
        if (index.contains(name)) continue;
        index.emplace(name, slots.size());
        slots.emplace_back(entry);
      }
    }
    for (const auto& change : c.env_changes) {
      std::optional<std::string> entry;
      if (change.value) entry = change.name + "=" + *change.value;
      if (auto it = index.find(change.name); it != index.end()) {
        slots[it->second] = std::move(entry);
      } else if (entry) {
        index.emplace(change.name, slots.size());
        slots.push_back(std::move(entry));
      }
    }
    for (auto& slot : slots)
      if (slot) entries.push_back(std::move(*slot));
    for (auto& e : entries) pointers.push_back(e.data());
    pointers.push_back(nullptr);
  }
};

// The one thread that starts the children tied to this process's life. It never ends (the kernel
// ties the parent-death signal to the starting thread, not to the process), and it is never
// destroyed: detached threads may still hand it work while the process exits.
class Starter {
 public:
  bool here() const { return std::this_thread::get_id() == thread_id_; }

  // Runs spawn(command) on the starter's thread and waits for it.
  std::expected<Child, StartError> start(const Command& command) {
    // Shared with the starter, which may still be returning from it when this caller has its answer.
    auto task = std::make_shared<std::packaged_task<std::expected<Child, StartError>()>>(
        [&command] { return spawn(command); });
    auto done = task->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([task] { (*task)(); });
    }
    ready_.notify_one();
    return done.get();
  }

  static Starter& get() {
    static Starter* starter = new Starter;
    return *starter;
  }

 private:
  Starter() {
    std::thread thread([this] { loop(); });
    thread_id_ = thread.get_id();
    thread.detach();
  }

  void loop() {
    ::pthread_setname_np(::pthread_self(), "process-start");
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id thread_id_;
};

}  // namespace

std::expected<Child, StartError> spawn(const Command& command) {
  ignore_sigpipe_once();
  if (command.die_with_parent && !Starter::get().here()) return Starter::get().start(command);

  // Resolve the program on the PATH the child will see, here, so that the child does no lookup.
  std::string path = command.program;
  if (path.find('/') == std::string::npos) {
    std::string search = command.child_env("PATH").value_or("/bin:/usr/bin");
    auto found = find_executable(path, search);
    if (!found) return std::unexpected(start_error(ENOENT));
    path = found->native();
  }

  std::vector<std::string> argv_storage;
  argv_storage.reserve(command.args.size() + 1);
  argv_storage.push_back(command.program);
  for (const auto& a : command.args) argv_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::optional<Environment> env;
  if (command.clear_env || !command.env_changes.empty()) env.emplace(command);
  std::string cwd = command.cwd ? command.cwd->native() : std::string();

  Child child;
  Fd child_side[3];
  Fd null_fd;
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      if (!null_fd) {
        null_fd.reset(lift(::open("/dev/null", O_RDWR | O_CLOEXEC)));
        if (!null_fd) return std::unexpected(start_error(errno));
      }
    } else if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(start_error(errno));
      Fd read_end(lift(p[0])), write_end(lift(p[1]));
      if (!read_end || !write_end) return std::unexpected(start_error(errno));
      Fd& mine = i == 0 ? child.in : i == 1 ? child.out : child.err;
      mine = std::move(i == 0 ? write_end : read_end);
      child_side[i] = std::move(i == 0 ? read_end : write_end);
    }
  }

  Setup setup{};
  setup.path = path.c_str();
  setup.argv = argv.data();
  setup.envp = env ? env->pointers.data() : environ;
  setup.cwd = command.cwd ? cwd.c_str() : nullptr;
  for (int i = 0; i < 3; ++i)
    setup.fds[i] = modes[i] == Stdio::Null ? null_fd.get() : modes[i] == Stdio::Pipe ? child_side[i].get() : -1;
  setup.group = command.group;
  setup.tty = -1;
  Fd tty;
  if (command.terminal) {
    tty.reset(::fcntl(*command.terminal, F_DUPFD_CLOEXEC, 3));
    if (!tty) return std::unexpected(start_error(errno));
    setup.tty = tty.get();
    setup.group = Group::NewSession;
    for (int& fd : setup.fds) fd = tty.get();
  }
  setup.steps = command.pre_exec.data();
  setup.step_count = command.pre_exec.size();
  setup.report_fd = -1;
  setup.parent = command.die_with_parent ? ::getpid() : 0;
  setup.error = 0;

  // No signal handler may run in the child while it shares this memory: block everything here
  // (the child inherits the mask, resets the handlers and then unblocks).
  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  int pidfd = -1;
  pid_t pid;
  int clone_errno;
  {
    std::shared_lock starting(start_mutex());
    pid = start_child(setup, pidfd);
    clone_errno = errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  if (pid < 0) return std::unexpected(start_error(clone_errno));
  if (setup.error != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    return std::unexpected(start_error(setup.error));
  }
  child.pid_ = pid;
  child.pidfd_ = pidfd;
  child.leads_group_ = setup.group != Group::Inherit;
  return child;
}

// ---- Child ----------------------------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : in(std::move(o.in)),
      out(std::move(o.out)),
      err(std::move(o.err)),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      leads_group_(o.leads_group_),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

NoStarts::NoStarts() : lock_(start_mutex()) {}

Child::~Child() {
  in.reset();
  out.reset();
  err.reset();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (pid_ > 0 && !status_) {
    pid_t pid = pid_;
    try {
      std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
      // No thread to spare: the child stays a zombie until this process ends.
    }
  }
  pid_ = -1;
  pidfd_ = -1;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus(status);
      break;
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    status_ = ExitStatus();  // ECHILD: reaped elsewhere (SIGCHLD ignored)
    break;
  }
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  return status_;
}

ExitStatus Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus());
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  status_ = r == pid_ ? ExitStatus(status) : ExitStatus();
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  return *status_;
}

bool Child::wait_until_exited() {
  if (status_ || pid_ <= 0) return false;
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  return r == 0;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait()) return s;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
    } else {
      std::this_thread::sleep_for(std::min(left, backoff));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(10));
    }
  }
}

bool Child::kill(int sig) {
  if (pid_ <= 0 || status_) return false;
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
  return ::kill(pid_, sig) == 0;
}

bool Child::kill_group(int sig) {
  if (!leads_group_) return kill(sig);
  if (pid_ <= 0) return false;
  return ::kill(-pid_, sig) == 0;
}

pid_t Child::release() {
  pid_t pid = pid_;
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  return pid;
}

// ---- run ------------------------------------------------------------------------------------

std::string Output::out_text() const { return utf8::make_valid(out); }
std::string Output::err_text() const { return utf8::make_valid(err); }

namespace {

// Moves input into the child and both outputs out of it at the same time until all three are
// done. Returns false when the deadline passed first.
bool pump(Child& child, std::string_view input, std::optional<Clock::time_point> deadline, size_t max_output,
          Output& result) {
  if (child.in) {
    if (input.empty()) child.in.reset();
    else ::fcntl(child.in.get(), F_SETFL, ::fcntl(child.in.get(), F_GETFL) | O_NONBLOCK);
  }
  char buf[1 << 16];
  Fd* streams[3] = {&child.in, &child.out, &child.err};
  std::string* sinks[3] = {nullptr, &result.out, &result.err};
  for (;;) {
    pollfd fds[3];
    int roles[3];
    int n = 0;
    for (int role = 0; role < 3; ++role) {
      if (!*streams[role]) continue;
      fds[n] = {streams[role]->get(), static_cast<short>(role == 0 ? POLLOUT : POLLIN), 0};
      roles[n++] = role;
    }
    if (n == 0) return true;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<int64_t>(left + 1, INT32_MAX));
    }
    int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      Fd& stream = *streams[roles[i]];
      if (roles[i] == 0) {
        ssize_t w = ::write(stream.get(), input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        // Done, or EPIPE: the child stopped reading its input.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) stream.reset();
        continue;
      }
      ssize_t r = ::read(stream.get(), buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        stream.reset();
        continue;
      }
      std::string& sink = *sinks[roles[i]];
      size_t keep = std::min(static_cast<size_t>(r), max_output - std::min(max_output, sink.size()));
      sink.append(buf, keep);
    }
  }
}

}  // namespace

std::expected<Output, StartError> run(const Command& command, const RunOptions& options) {
  Command c = command;
  c.stdin_mode = options.input ? Stdio::Pipe : Stdio::Null;
  c.stdout_mode = Stdio::Pipe;
  c.stderr_mode = Stdio::Pipe;
  auto started = spawn(c);
  if (!started) return std::unexpected(std::move(started.error()));
  Child& child = *started;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  Output result;
  bool in_time = pump(child, options.input ? std::string_view(*options.input) : std::string_view(), deadline,
                      options.max_output, result);
  if (in_time && deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    in_time = child.wait_for(std::max(left, std::chrono::milliseconds(0))).has_value();
  }
  if (!in_time) {
    child.kill_group(SIGKILL);
    result.timed_out = true;
  }
  result.status = child.wait();
  return result;
}

std::expected<ExitStatus, StartError> run_status(const Command& command, std::optional<std::chrono::milliseconds> limit) {
  auto started = spawn(command);
  if (!started) return std::unexpected(std::move(started.error()));
  if (limit && !started->wait_for(*limit)) started->kill_group(SIGKILL);
  return started->wait();
}

// ---- LineReader -----------------------------------------------------------------------------

bool LineReader::fill() {
  if (eof_) return false;
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    scanned_ -= pos_;
    pos_ = 0;
  }
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> LineReader::next() {
  cut_ = false;
  const size_t max_line = options_.max_line;
  for (;;) {
    // Only the bytes read since the last look are searched, so a long line costs linear time.
    size_t nl = buf_.find('\n', std::max(pos_, scanned_));
    scanned_ = nl == std::string::npos ? buf_.size() : nl;
    if (skipping_) {  // the rest of a line already returned cut, or being dropped
      if (nl == std::string::npos) {
        pos_ = scanned_ = buf_.size();
        if (!fill()) return std::nullopt;
        continue;
      }
      pos_ = scanned_ = nl + 1;
      skipping_ = false;
      continue;
    }
    // fill() may move what is pending to the front of the buffer: views are taken only after it.
    if (nl == std::string::npos && buf_.size() - pos_ <= max_line && fill()) continue;
    std::string_view pending = std::string_view(buf_).substr(pos_);
    if (nl == std::string::npos && pending.empty()) return std::nullopt;
    std::string_view line = nl == std::string::npos ? pending : pending.substr(0, nl - pos_);
    if (line.size() > max_line) {
      if (nl == std::string::npos) {
        pos_ = scanned_ = buf_.size();
        skipping_ = true;
      } else {
        pos_ = scanned_ = nl + 1;
      }
      if (options_.drop_long) {
        ++dropped_;
        continue;
      }
      cut_ = true;
      return utf8::make_valid(utf8::cut(line, max_line));
    }
    pos_ = scanned_ = nl == std::string::npos ? buf_.size() : nl + 1;
    if (!options_.keep_carriage_return && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return utf8::make_valid(line);
  }
}

}  // namespace quorbelin::system::process
