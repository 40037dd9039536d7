#include "skills/skills.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/once.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "system/dirs.h"
#include "system/fs.h"
#include "watch/inotify.h"

namespace quorbelin::skills {

namespace stdfs = std::filesystem;

namespace {
SetOnce<stdfs::path> CONFIG_DIR;

// The front matter's lines: after the opening "---" up to the first "\n---", or to the end.
std::vector<std::string_view> front_matter_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (!text.starts_with("---")) return lines;
  std::string_view rest = text.substr(3);
  if (auto end = rest.find("\n---"); end != std::string_view::npos) rest = rest.substr(0, end + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

void init(const stdfs::path& config_dir) {
  CONFIG_DIR.set(config_dir);
  std::error_code ec;
  stdfs::create_directories(default_dir(), ec);
  for (const char* old : {"skills-enabled", "agents-for-claude", "agents-for-codex"}) stdfs::remove_all(config_dir / old, ec);
}

stdfs::path default_dir() {
  const auto* config = CONFIG_DIR.get();
  return config ? *config / "skills" : stdfs::path("skills");
}

stdfs::path cli_dir(std::string_view agent) { return system::dirs::dirs().cache / "launch" / agent; }

// UNFINISHED: see the header; the settings' choice of skills is not read yet.
std::optional<stdfs::path> sync(const settings::Settings&, std::string_view agent) {
  stdfs::path launch = cli_dir(agent);
  std::error_code ec;
  stdfs::create_directories(launch / "skills", ec);
  if (ec) return std::nullopt;
  return launch;
}

std::vector<std::string> folders(const std::optional<std::string>& skills_dir) {
  std::vector<std::string> out;
  std::string_view own = skills_dir ? unicode::trim(*skills_dir) : std::string_view();
  out.push_back(own.empty() ? default_dir().string() : std::string(own));
  for (const char* agent : {"claude", "codex", "opencode"}) out.push_back((cli_dir(agent) / "skills").string());
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return out;
  for (const char* sub : {".claude/skills", ".claude/plugins", ".codex/skills", ".agents/skills", ".config/opencode/skills",
                          ".config/opencode/skill", ".config/opencode/.opencode/skills", ".opencode/skills"})
    out.push_back((stdfs::path(home) / sub).string());
  return out;
}

std::optional<std::string> field(std::string_view text, std::string_view key) {
  auto lines = front_matter_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with(key) || line.substr(key.size()).substr(0, 1) != ":") continue;
    std::string_view value = unicode::trim(line.substr(key.size() + 1));
    if (value.empty() || value == ">" || value == "|" || value == ">-" || value == "|-") {
      std::string joined;
      for (size_t j = i + 1; j < lines.size(); ++j) {
        std::string_view next = lines[j];
        if (next.empty() || (next[0] != ' ' && next[0] != '\t')) break;
        if (!joined.empty()) joined += ' ';
        joined += unicode::trim(next);
      }
      if (joined.empty()) return std::nullopt;
      return joined;
    }
    size_t begin = value.find_first_not_of("\"'");
    if (begin == std::string_view::npos) return std::nullopt;
    size_t end = value.find_last_not_of("\"'");
    return std::string(value.substr(begin, end - begin + 1));
  }
  return std::nullopt;
}

// ---- listing a skills folder ------------------------------------------------------------------

std::vector<Skill> list(const stdfs::path& folder) {
  std::vector<Skill> skills;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return skills;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    stdfs::path file = it->path() / "SKILL.md";
    auto text = system::fs::detail::read_utf8(file);
    if (!text) continue;
    Skill skill;
    skill.name = field(*text, "name").value_or(utf8::make_valid(it->path().filename().native()));
    skill.description = field(*text, "description");
    std::error_code resolve_ec;
    stdfs::path real = stdfs::canonical(file, resolve_ec);
    skill.path = utf8::make_valid((resolve_ec ? file : real).native());
    skills.push_back(std::move(skill));
  }
  std::ranges::stable_sort(skills, {}, &Skill::name);
  return skills;
}

// ---- the watcher ----------------------------------------------------------------------------

// What the inotify reader hands to the "skills-watch" thread: a count of changes, and whether the
// watcher was dropped.
struct Watcher::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  size_t pending = 0;
  bool closed = false;
  std::weak_ptr<watch::Inotify> inotify;  // to watch folders created below the watched one

  void send() {
    std::lock_guard lock(mutex);
    ++pending;
    changed.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
};

namespace {

void watch_tree(watch::Inotify& inotify, const stdfs::path& folder) {
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) return;
  (void)inotify.add_watch(folder);
  for (stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::follow_directory_symlink, ec), end;
       !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) (void)inotify.add_watch(it->path());
}

void settle_loop(const std::shared_ptr<Watcher::Queue>& queue, const std::function<void()>& callback,
                 std::chrono::milliseconds settle) {
  std::unique_lock lock(queue->mutex);
  auto woken = [&] { return queue->pending > 0 || queue->closed; };
  for (;;) {
    // At rest the thread too waits on the engine's clock, so that a test moving the clock sees it
    // done once its callback has run.
    clock::wait(queue->changed, lock, woken);
    if (queue->pending == 0) return;  // closed
    // Each further change starts the quiet time anew.
    do {
      queue->pending = 0;
    } while (clock::wait_for(queue->changed, lock, settle, woken) && !queue->closed);
    queue->pending = 0;
    lock.unlock();
    callback();
    lock.lock();
    if (queue->closed) return;
  }
}

}  // namespace

Watcher::Watcher(std::shared_ptr<watch::Inotify> inotify, std::shared_ptr<Queue> queue)
    : inotify_(std::move(inotify)), queue_(std::move(queue)) {}

Watcher::~Watcher() {
  inotify_.reset();  // no event is handed on after this
  queue_->close();
}

bool Watcher::idle() const {
  if (!inotify_->idle()) return false;
  std::lock_guard lock(queue_->mutex);
  return queue_->pending == 0;
}

Result<std::unique_ptr<Watcher>> watch(const stdfs::path& folder, std::function<void()> callback,
                                       std::chrono::milliseconds settle) {
  auto queue = std::make_shared<Watcher::Queue>();
  auto created = watch::Inotify::create([queue](watch::Instant, watch::WatchItem item) {
    if (auto* event = std::get_if<watch::WatchEvent>(&item); event && event->kind == watch::EventKind::Create)
      if (auto inotify = queue->inotify.lock())
        for (const auto& path : event->paths) watch_tree(*inotify, path);
    queue->send();
  });
  if (!created) return fail(created.error());
  std::shared_ptr<watch::Inotify> inotify = std::move(*created);
  queue->inotify = inotify;
  // A folder reached through a symbolic link is watched where it really is.
  std::error_code ec;
  stdfs::path target = stdfs::canonical(folder, ec);
  if (ec) target = folder;
  if (auto added = inotify->add_watch(target); !added)
    return fail("Could not watch " + folder.string() + ": " + added.error());
  watch_tree(*inotify, target);
  try {
    std::thread([queue, callback = std::move(callback), settle] {
      ::pthread_setname_np(::pthread_self(), "skills-watch");
      settle_loop(queue, callback, settle);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return std::make_unique<Watcher>(std::move(inotify), std::move(queue));
}

}  // namespace quorbelin::skills
