/*
 * Collects the facts about the machine, the environment and the installed agent programs that go
 * with a launch's logs. gather() builds them as one JSON object from small readers, in which a
 * value that can't be read becomes null. report() runs it once per process and keeps the result;
 * record() does this on a background thread, logs a one-line summary and writes system.json. The
 * agent lookup and the web view version are process-wide and are read when the facts are gathered,
 * so they must be set before the first report() to appear in it.
 */
#include "logging/system.h"

#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/json_members.h"
#include "base/once.h"
#include "base/utf8.h"
#include "logging/core/log.h"
#include "logging/core/scrub.h"
#include "base/unicode.h"
#include "system/environment.h"
#include "system/fs.h"
#include "system/host.h"
#include "system/process.h"
#include "system/text.h"

namespace quorbelin::logging::system {

namespace fs = std::filesystem;
namespace os = ::quorbelin::system;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::logging::system";

// The variables that change how the window and the web view draw, or how the application runs.
constexpr std::array<const char*, 10> kEnv = {
    "XDG_CURRENT_DESKTOP",          "XDG_SESSION_TYPE",  "DESKTOP_SESSION", "GDK_BACKEND", "GDK_SCALE",
    "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE", "APPIMAGE",
    "FLATPAK_ID"};

// The agent programs, in the order the facts ask for them (the built-in agent is no program).
constexpr std::array<AgentKind, 4> kPrograms = {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity,
                                                AgentKind::OpenCode};

// A value that is not valid UTF-8 counts as unset, since JSON text can't carry it. A variable that
// is set but empty gives an empty string, not nullopt.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::optional<std::string> read_text(const fs::path& path) { return os::fs::detail::read_utf8(path); }

// The words of a text between runs of white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = unicode::skip_space(text, 0);
  while (i < text.size()) {
    size_t start = i;
    // skip_space returning its own start means there is no white space here. The step is a whole
    // decoded character, so a multi-byte character is never split.
    while (i < text.size() && unicode::skip_space(text, i) == i) {
      size_t n;
      unicode::decode(text, i, n);
      i += n;
    }
    out.push_back(text.substr(start, i - start));
    i = unicode::skip_space(text, i);
  }
  return out;
}

// ---- control-group CPU quota ---------------------------------------------------------------

// The mount point and mounted root of the first mount of `type` whose super options hold `option`
// (any when empty), from /proc/self/mountinfo.
std::optional<std::pair<std::string, std::string>> cgroup_mount(std::string_view type, std::string_view option) {
  auto text = read_text("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  for (std::string_view line : os::text::split(*text, '\n')) {
    size_t dash = line.find(" - ");
    // The number of optional fields before " - " varies, so the columns after it can be counted
    // only from there. In "35 24 0:30 / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw" the left
    // part gives root "/" and mount point "/sys/fs/cgroup", the right part the type, the source
    // and the super options.
    if (dash == std::string_view::npos) continue;
    auto fields = os::text::split(line.substr(0, dash), ' ');
    auto tail = os::text::split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3 || tail[0] != type) continue;
    if (!option.empty()) {
      auto options = os::text::split(tail[2], ',');
      if (std::find(options.begin(), options.end(), option) == options.end()) continue;
    }
    return std::pair{std::string(fields[4]), std::string(fields[3])};
  }
  return std::nullopt;
}

// Accepts only digits from the first to the last character: an empty text, a sign, a space, a
// trailing unit or a number beyond 64 bits gives nullopt.
std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Processors allowed by quota/period, at least one.
std::optional<uint64_t> quota_cpus(std::string_view quota, std::string_view period) {
  auto q = parse_u64(unicode::trim(quota));
  auto p = parse_u64(unicode::trim(period));
  if (!q || !p || *p == 0) return std::nullopt;
  // Rounds down: 250000/100000 gives 2, and 50000/100000 gives 0, which is raised to 1 so that a
  // small share never reads as no processor.
  return std::max<uint64_t>(1, *q / *p);
}

// The lowest quota on the way from the process's control group up to the mount's root.
std::optional<uint64_t> cgroup_quota() {
  auto own = read_text("/proc/self/cgroup");
  if (!own) return std::nullopt;
  std::optional<uint64_t> lowest;
  // A limit on a parent group also binds the groups below it, so the smallest value met on the way
  // up is the one that counts.
  auto lower = [&](std::optional<uint64_t> q) {
    if (q && (!lowest || *q < *lowest)) lowest = q;
  };
  for (std::string_view line : os::text::split(*own, '\n')) {
    auto parts = os::text::split(line, ':');
    if (parts.size() < 3) continue;
    // The unified hierarchy is the line "0::/path"; an older one names its controllers, as in
    // "4:cpu,cpuacct:/path". Where both are present, each can lower the result.
    bool v2 = parts[0] == "0" && parts[1].empty();
    auto controllers = os::text::split(parts[1], ',');
    bool v1 = std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end();
    if (!v2 && !v1) continue;
    auto mount = v2 ? cgroup_mount("cgroup2", "") : cgroup_mount("cgroup", "cpu");
    if (!mount) continue;
    // Cut from the line by length instead of taken from parts[2], so a group name with a colon
    // stays whole. For "0::/a" the path starts at 1 + 0 + 2 = 3.
    std::string group(line.substr(parts[0].size() + parts[1].size() + 2));
    const auto& [point, root] = *mount;
    // The mount may show only a subtree: with root "/docker/x" the group "/docker/x/y" lies at
    // "/y" below the mount point.
    if (root != "/" && group.starts_with(root)) group.erase(0, root.size());
    // relative_path drops the leading slash; joining an absolute path would replace the mount
    // point instead of extending it.
    fs::path dir = fs::path(point) / fs::path(group).relative_path();
    for (;;) {
      if (v2) {
        if (auto max = read_text(dir / "cpu.max")) {
          auto fields = os::text::split(unicode::trim(*max), ' ');
          // cpu.max holds "quota period", for example "200000 100000"; a quota of "max" means no
          // limit at this level.
          if (fields.size() == 2 && fields[0] != "max") lower(quota_cpus(fields[0], fields[1]));
        }
      } else {
        auto quota = read_text(dir / "cpu.cfs_quota_us");
        auto period = read_text(dir / "cpu.cfs_period_us");
        // In the older hierarchy a negative quota means no limit.
        if (quota && period && !quota->starts_with('-')) lower(quota_cpus(*quota, *period));
      }
      // Ends after the mount point itself has been read; the other two conditions stop the climb
      // where a path has no further parent.
      if (dir == fs::path(point) || !dir.has_relative_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
  return lowest;
}

// ---- the agent programs ----------------------------------------------------------------------

struct Program {
  AgentKind kind;
  const char* name;
  const char* missing;
};
constexpr std::array<Program, 4> kProgramNames = {{
    {AgentKind::Claude, "claude", "Claude Code is not installed"},
    {AgentKind::Codex, "codex", "Codex is not installed"},
    {AgentKind::Antigravity, "agy", "Antigravity CLI is not installed"},
    {AgentKind::OpenCode, "opencode", "OpenCode CLI is not installed"},
}};

// The built-in agent is this very process, so its path is the target of /proc/self/exe; the others
// are searched by name.
Result<fs::path> program_on_path(AgentKind kind) {
  if (kind == AgentKind::Api) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("Failed to find Quorbelin: {}", ec.message()));
    return self;
  }
  for (const Program& p : kProgramNames)
    if (p.kind == kind) {
      if (auto found = os::environment::find_program(p.name)) return *found;
      return fail(p.missing);
    }
  return fail("unknown agent");
}

// Runs the program and waits for it, at most ten seconds and with up to 1 MiB of output. Not
// installed, not started, timed out, failed and no number in the output all give nullopt.
std::optional<std::string> version_of(AgentKind kind) {
  auto program = program_on_path(kind);
  if (!program || kind == AgentKind::Api) return std::nullopt;
  auto cmd = os::host::host_command(program->string());
  cmd.arg("--version").new_process_group();
  auto out = os::process::run(cmd, {.timeout = std::chrono::seconds(10), .max_output = 1 << 20});
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  return version_in(out->out_text());
}

// Allocated and never freed, like the two statics below, so the detached thread of record() can
// still use it while the process is shutting down.
std::mutex& lookup_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
// Starts with the real lookup on first use. To be touched only while holding lookup_mutex().
AgentLookup& lookup_slot() {
  static auto* slot = new AgentLookup(search_path_agents());
  return *slot;
}

SetOnce<std::string>& webview_cell() {
  static auto* cell = new SetOnce<std::string>;
  return *cell;
}

}  // namespace

AgentLookup search_path_agents() { return {program_on_path, version_of}; }

// Affects later calls of agents(). Once report() has gathered its facts they stay as they are, so
// a replacement has to come before that.
void set_agents(AgentLookup lookup) {
  std::lock_guard lock(lookup_mutex());
  lookup_slot() = std::move(lookup);
}

// Returns a copy, so the slow program runs happen without the lock held.
AgentLookup agents() {
  std::lock_guard lock(lookup_mutex());
  return lookup_slot();
}

Json gather(const Sources& sources, const AgentLookup& lookup) {
  Json env = Json::object();
  // Collected in a map first so that the members are added in name order, not in the order of
  // kEnv; the agents below are handled the same way.
  std::map<std::string, std::string> set;
  for (const char* name : kEnv)
    if (auto value = env_text(name)) set.emplace(name, *value);
  for (auto& [name, value] : set) env[name] = value;

  std::map<std::string, Json> found;
  for (AgentKind kind : kPrograms) {
    auto program = lookup.program(kind);
    // An agent that is not installed is left out, while one whose version can't be read stays with
    // a null version.
    if (!program) continue;
    Json agent = Json::object();
    agent["path"] = shown(*program);
    agent["version"] = or_null(lookup.version(kind));
    found.emplace(json::display_name(kind), std::move(agent));
  }
  Json agents = Json::object();
  for (auto& [name, agent] : found) agents[name] = std::move(agent);

  Json facts = Json::object();
  facts["agents"] = std::move(agents);
  facts["app"] = "Quorbelin";
  facts["arch"] = "x86_64";
  facts["build"] = "release";
  facts["cpus"] = or_null(cpus());
  facts["distro"] = or_null(distro(sources.os_release));
  facts["env"] = std::move(env);
  facts["kernel"] = or_null(read_trimmed(sources.kernel));
  facts["locale"] = or_null(env_text("LANG"));
  facts["memoryMb"] = or_null(memory_mb(sources.meminfo));
  facts["os"] = "linux";
  facts["shell"] = or_null(env_text("SHELL"));
  facts["version"] = VERSION;
  // Tells only whether the variable is set; an empty value counts too.
  facts["wayland"] = std::getenv("WAYLAND_DISPLAY") != nullptr;
  facts["webview"] = or_null(webview());
  return facts;
}

// The first caller gathers, which can take many seconds because up to four programs are run one
// after another; callers arriving meanwhile wait for it. The object is never freed, so the
// reference stays valid for the rest of the process.
const Json& report() {
  static std::once_flag once;
  static const Json* facts = nullptr;
  std::call_once(once, [] { facts = new Json(gather(Sources{}, agents())); });
  return *facts;
}

void record(const fs::path& launch_folder) {
  try {
    // The folder is copied into the thread because the caller's path may be gone by the time it is
    // used. Nothing waits for the detached thread, so a slow agent program does not hold up the
    // launch.
    std::thread([folder = launch_folder] {
      const Json& facts = report();
      log_info(kTarget, "system: {}", summary(facts));
      if (auto written = os::fs::write_private(folder / "system.json", scrub::pretty(facts)); !written)
        log_warning(kTarget, "could not write system.json: {}", written.error());
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the launch goes on without the file; the facts stay available to report().
  }
}

std::string summary(const Json& facts) {
  std::string agents;
  // A value that is not an object yields end() on both sides, so find() is called only on objects.
  if (auto it = facts.is_object() ? facts.find("agents") : facts.end(); it != facts.end() && it->is_object())
    for (const auto& [name, agent] : it->items()) {
      if (!agents.empty()) agents += ", ";
      agents += name + " " + json::text_or(agent, "version", "?");
    }
  std::string session = "?";
  if (auto it = facts.is_object() ? facts.find("env") : facts.end(); it != facts.end())
    session = json::text_or(*it, "XDG_SESSION_TYPE", "?");
  return fmt::format("Quorbelin {} ({}) on {} {}, kernel {}, {} session, webview {}; agents: {}",
                     json::text_or(facts, "version", "?"), json::text_or(facts, "build", "?"),
                     json::text_or(facts, "distro", "?"), json::text_or(facts, "arch", "?"),
                     json::text_or(facts, "kernel", "?"), session, json::text_or(facts, "webview", "?"),
                     agents.empty() ? "none" : agents);
}

void set_webview(std::string version) { webview_cell().set(std::move(version)); }

std::optional<std::string> webview() {
  const std::string* value = webview_cell().get();
  return value ? std::optional(*value) : std::nullopt;
}

// Writes a path under the home folder with "~": for the home /home/ann, /home/ann/code/app becomes
// "~/code/app" and the folder itself "~". USERPROFILE is read only when HOME is unset.
std::string shown(const fs::path& path) {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  // A home of "/" (or none at all) would turn every path into "~/…" and tell nothing.
  auto base = home ? os::fs::components(home) : std::vector<std::string>{};
  auto parts = os::fs::components(path);
  // Compares whole components, so /home/anna is not taken to lie in /home/ann.
  if (base.size() >= 2 && parts.size() >= base.size() && std::equal(base.begin(), base.end(), parts.begin())) {
    std::string out = "~";
    for (size_t i = base.size(); i < parts.size(); ++i) out += "/" + parts[i];
    // File names are plain bytes on Linux and need not be UTF-8, which the JSON and the log text
    // require.
    return utf8::make_valid(out);
  }
  return utf8::make_valid(path.native());
}

std::optional<std::string> distro(const fs::path& os_release) {
  auto text = read_text(os_release);
  if (!text) return std::nullopt;
  for (std::string_view line : os::text::split(*text, '\n')) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=". The quotes at both ends go too, so PRETTY_NAME="Example
    // Linux 9" gives Example Linux 9.
    line.remove_prefix(12);
    while (line.starts_with('"')) line.remove_prefix(1);
    while (line.ends_with('"')) line.remove_suffix(1);
    return std::string(line);
  }
  return std::nullopt;
}

std::optional<uint64_t> memory_mb(const fs::path& meminfo) {
  auto text = read_text(meminfo);
  if (!text) return std::nullopt;
  for (std::string_view line : os::text::split(*text, '\n')) {
    if (!line.starts_with("MemTotal:")) continue;
    // "MemTotal:  16318412 kB": the second word is the number of kibibytes.
    auto fields = words(line);
    if (fields.size() < 2) return std::nullopt;
    std::string_view number = fields[1];
    // parse_u64 refuses a sign, so a leading plus is dropped first.
    if (number.starts_with('+')) number.remove_prefix(1);
    auto kib = parse_u64(number);
    // Rounds down to whole mebibytes: 16318412 / 1024 gives 15935.
    return kib ? std::optional(*kib / 1024) : std::nullopt;
  }
  return std::nullopt;
}

// Takes off the line break at the end of such files. An empty file gives an empty string, an
// unreadable one nullopt.
std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return std::string(unicode::trim(*text));
}

std::optional<uint64_t> cpus() {
  std::optional<uint64_t> count;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on, which can be fewer than the machine has. The
  // online count serves only when that call fails.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    count = static_cast<uint64_t>(CPU_COUNT(&set));
  } else if (long online = ::sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
    count = static_cast<uint64_t>(online);
  }
  if (!count || *count == 0) return std::nullopt;
  // With 8 usable processors and a quota of 200000/100000 the answer is 2. The quota is at least
  // 1, so the result can't drop to zero.
  if (auto quota = cgroup_quota()) count = std::min(*count, *quota);
  return count;
}

// Takes the first word that begins with a digit once leading "v" letters are removed: "tool
// version v1.4.2" gives "1.4.2", since "version" becomes "ersion" and is passed over. What follows
// the number within the word is kept.
std::optional<std::string> version_in(std::string_view text) {
  for (std::string_view word : words(text)) {
    while (word.starts_with('v')) word.remove_prefix(1);
    if (!word.empty() && word[0] >= '0' && word[0] <= '9') return std::string(word);
  }
  return std::nullopt;
}

}  // namespace quorbelin::logging::system
