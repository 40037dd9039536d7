/*
 * Wraps agent commands in systemd user scopes, so that everything one starts can be limited and
 * stopped as a unit. The first call of systemd_run decides once per process whether scopes work:
 * it looks for systemd-run, stops the slice an earlier run left, starts a trial scope and sets the
 * memory limits. in_scope then builds the wrapped command, or returns the plain one when scopes
 * are off. Both kinds raise their OOM score just before exec. The slice name is derived from the
 * install path and also names the instance lock, which keeps one running instance from stopping
 * another's agents.
 */
#include "system/scope.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/utf8.h"
#include "base/uuid.h"
#include "system/fs.h"
#include "system/host.h"
#include "logging/core/log.h"

namespace quorbelin::system::scope {
namespace {

constexpr std::string_view kTarget = "quorbelin_server::system::scope";
// In systemd a dash in a slice name means nesting, so each "app-quorbelin-agents-<hash>.slice"
// lies inside this one and shares its memory limit.
constexpr std::string_view kParentSlice = "app-quorbelin-agents.slice";

// `b` must be from 1 to 63: with 0 the right shift would be by 64, which is undefined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// `run` is written only inside call_once and read after it, so it needs no lock. An empty `run`
// after that means scopes are off for the rest of this process.
struct Detection {
  std::once_flag once;
  std::optional<SystemdRun> run;
};

Detection& detection() {
  static auto* value = new Detection;  // never destroyed: read by detached threads
  return *value;
}

// Runs "true" in a scope without a unit name, with the same options real commands get, so an
// option systemd-run refuses shows up here and not when an agent starts.
bool probe(const SystemdRun& run) {
  process::Command cmd = scope_command(run, std::nullopt, "5s");
  cmd.arg("true").streams(process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
  auto status = process::run_status(cmd);
  return status && status->success();
}

std::optional<SystemdRun> detect() {
  if (!std::getenv("XDG_RUNTIME_DIR")) return std::nullopt;
  const char* own_path = std::getenv("PATH");
  auto program = process::find_executable("systemd-run", own_path ? own_path : "");
  if (!program) return std::nullopt;
  // What an earlier run left in the slice is stopped, but never the agents of a run still going.
  if (!in_agent_scope() && hold_instance_lock()) systemctl({"stop", slice_name()});
  // The first attempt passes --expand-environment=no. A systemd-run that does not know this option
  // fails, and the second attempt goes without it.
  SystemdRun run{program->native(), true};
  if (!probe(run)) {
    run.expand_environment = false;
    if (!probe(run)) {
      logging::log(logging::LogLevel::Info, kTarget, "agent scopes are off: systemd-run could not start a scope");
      return std::nullopt;
    }
  }
  limit_slice();
  return run;
}

}  // namespace

namespace detail {
uint64_t siphash(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds, std::string_view bytes) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  size_t len = bytes.size();
  // The length rounded down to a multiple of 8. For 13 bytes this is 8: one full block, and 5
  // bytes left for the final one.
  size_t whole = len & ~size_t{7};
  auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])); };
  auto compress = [&](uint64_t m) {
    v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) sip_round(v0, v1, v2, v3);
    v0 ^= m;
  };
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= byte(i + k) << (8 * k);
    compress(m);
  }
  // The final block holds the low byte of the length at the top and the remaining bytes below it.
  // With 13 bytes that is 13 in the highest byte and bytes 8 to 12 in the lowest five. It is
  // compressed even when nothing remains.
  uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
  for (size_t k = 0; k < (len & 7); ++k) last |= byte(whole + k) << (8 * k);
  compress(last);
  v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}
}  // namespace detail

uint64_t siphash13(std::string_view bytes) { return detail::siphash(0, 0, 1, 3, bytes); }

std::string build_slice(std::string_view install_path) {
  // Removes ".slice" so the hash can go before it; the result is the base, a dash, 16 hex digits
  // and ".slice". The same path gives the same name in each run, which is how a later run finds
  // what an earlier one left.
  std::string_view base = kParentSlice.substr(0, kParentSlice.size() - std::string_view(".slice").size());
  return fmt::format("{}-{:016x}.slice", base, siphash13(install_path));
}

const std::string& slice_name() {
  static const std::string* name = [] {
    std::string path;
    // An AppImage runs from a mount point that changes with each start, so the path of the image
    // file is used in place of the executable's.
    if (const char* appimage = std::getenv("APPIMAGE")) {
      path = appimage;
    } else {
      std::error_code ec;
      path = std::filesystem::read_symlink("/proc/self/exe", ec).native();
    }
    return new std::string(build_slice(path));
  }();
  return *name;
}

// The random id keeps units of the same kind apart. With the kind "agent" the name begins with
// "quorbelin-agent-", the text in_agent_scope looks for; change both together.
std::string unit_name(std::string_view kind) {
  std::string id = uuid::v4();
  std::erase(id, '-');
  return fmt::format("quorbelin-{}-{}.scope", kind, id);
}

std::filesystem::path instance_lock_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  return std::filesystem::path(runtime) / (slice_name() + ".lock");
}

bool hold_instance_lock() {
  static std::mutex mutex;
  // Set only once the lock is taken, so a failed attempt is tried again on the next call, while
  // later calls after a success do not open the file again. A second open would be a separate lock
  // holder and would be refused by our own lock.
  static bool held = false;
  std::lock_guard lock(mutex);
  if (held) return true;
  auto path = instance_lock_path();
  if (path.empty()) return false;
  // Kept open (and locked) until the process ends; not inherited by the programs it starts.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    logging::log(logging::LogLevel::Info, kTarget,
                 fmt::format("could not open the instance lock {}: {}", path.native(), std::strerror(errno)));
    return false;
  }
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EWOULDBLOCK is the ordinary case of another instance holding the lock and is not logged.
    if (errno != EWOULDBLOCK)
      logging::log(logging::LogLevel::Info, kTarget,
                   fmt::format("could not take the instance lock {}: {}", path.native(), std::strerror(errno)));
    ::close(fd);
    return false;
  }
  held = true;
  return true;
}

bool in_agent_scope() {
  auto text = fs::detail::read_utf8("/proc/self/cgroup");
  return text && text->find("/quorbelin-agent-") != std::string::npos;
}

bool systemctl(const std::vector<std::string>& args) {
  process::Command cmd = host::host_command("systemctl");
  cmd.arg("--user").append(args).streams(process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
  auto status = process::run_status(cmd);
  return status && status->success();
}

MemoryLimits memory_limits(uint64_t total) {
  constexpr uint64_t gib = 1ULL << 30;
  // Leaves 6 GiB to the rest of the system, or half of the memory if that gives agents more; the
  // hard limit leaves 4 GiB or a quarter. With 32 GiB the results are 26 and 28 GiB, with 8 GiB
  // they are 4 and 6. The comparisons keep the unsigned subtraction from wrapping on small
  // machines.
  uint64_t high = std::max(total > 6 * gib ? total - 6 * gib : 0, total / 2);
  uint64_t max = std::max(total > 4 * gib ? total - 4 * gib : 0, total / 4 * 3);
  return {high, max};
}

void limit_slice(const std::filesystem::path& meminfo) {
  auto text = fs::detail::read_utf8(meminfo);
  if (!text) return;
  std::optional<uint64_t> kib;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // From "MemTotal:       16384 kB" the number 16384 is taken and multiplied by 1024 below to
    // get bytes. If the line is absent or malformed, no limit is set.
    if (!line.starts_with("MemTotal:")) continue;
    std::string_view fields = line.substr(9);
    size_t start = fields.find_first_not_of(" \t");
    if (start == std::string_view::npos) return;
    std::string_view number = fields.substr(start, fields.find_first_of(" \t", start) - start);
    if (number.starts_with('+')) number.remove_prefix(1);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return;
    kib = value;
    break;
  }
  if (!kib) return;
  auto limits = memory_limits(*kib * 1024);
  // --runtime keeps the setting from outlasting a reboot. A failure is only logged, and scopes are
  // used without the limit.
  if (!systemctl({"set-property", "--runtime", std::string(kParentSlice), fmt::format("MemoryHigh={}", limits.high),
                  fmt::format("MemoryMax={}", limits.max), "MemorySwapMax=infinity"}))
    logging::log(logging::LogLevel::Warning, kTarget, fmt::format("could not set the memory limit on {}", kParentSlice));
}

std::optional<SystemdRun> systemd_run() {
  auto& d = detection();
  // Other threads wait here while the first one runs the detection. detect must not call
  // systemd_run itself, since entering the same once flag again would deadlock.
  std::call_once(d.once, [&] { d.run = detect(); });
  return d.run;
}

// Gets the external commands of the detection over with early, so that the first in_scope does not
// have to wait for them.
void prepare() { systemd_run(); }

// The returned command ends with "--", so whatever the caller appends is taken as the program and
// its arguments, even if it starts with a dash.
process::Command scope_command(const SystemdRun& run, const std::optional<std::string>& unit,
                               std::string_view stop_timeout) {
  process::Command cmd(run.program);
  cmd.append({"--user", "--scope", "--quiet", "--collect"});
  if (run.expand_environment) cmd.arg("--expand-environment=no");
  cmd.arg("--slice=" + slice_name());
  if (unit) cmd.arg("--unit=" + *unit);
  cmd.arg("--property=OOMPolicy=stop").arg(fmt::format("--property=TimeoutStopSec={}", stop_timeout)).arg("--");
  return cmd;
}

Scoped in_scope(const process::Command& command, std::string_view kind, std::string_view stop_timeout) {
  auto run = systemd_run();
  // Without systemd the command keeps its own settings and only gains the OOM hook; the missing
  // unit name tells the caller that there is no scope to stop.
  if (!run) {
    Scoped scoped{command, std::nullopt};
    scoped.command.before_exec(&raise_oom_score);
    return scoped;
  }
  std::string unit = unit_name(kind);
  process::Command cmd = scope_command(*run, unit, stop_timeout);
  // The original program becomes an argument of systemd-run. Its environment changes and directory
  // are set on the wrapper, because with --scope the program is executed from the systemd-run
  // process and inherits them.
  cmd.arg(command.program).append(command.args);
  cmd.env_changes = command.env_changes;
  cmd.clear_env = command.clear_env;
  cmd.cwd = command.cwd;
  cmd.before_exec(&raise_oom_score);
  return {std::move(cmd), std::move(unit)};
}

// Runs in the vfork-style child: raw system calls only.
__attribute__((no_sanitize("address", "thread", "undefined"))) void raise_oom_score() {
  // The score survives exec and is inherited by children, so it reaches the agent and what it
  // starts. A higher value makes the kernel choose these processes sooner when memory runs out.
  // Failures are ignored, and the command starts with the score it had.
  int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, "800", 3);
  ::close(fd);
}

}  // namespace quorbelin::system::scope
