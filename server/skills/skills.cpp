/*
 * Finds skills, folders holding a SKILL.md, and brings the enabled ones to the agents. `list`
 * reads a folder, `all` marks each skill on or off from the settings, and `enabled` filters that
 * result for both ways out: invocation_in, which rewrites a message naming a skill, and sync,
 * which mirrors skill folders into an agent's launch folder. `init` has to run before the default
 * folder lies in the configuration folder. `watch` reports changes through a queue shared by an
 * inotify callback and a detached thread, which waits for quiet before it calls back.
 */
#include "skills/skills.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/once.h"
#include "base/record.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "logging/core/log.h"
#include "settings/settings.h"
#include "system/dirs.h"
#include "system/fs.h"
#include "threads/text.h"
#include "watch/inotify.h"

namespace quorbelin::json {
using skills::Skill;
// Ties the JSON keys to the members. "description" is the one not marked required, because a
// SKILL.md without that key still makes a skill.
template <>
struct RecordInfo<Skill> {
  static constexpr std::string_view name = "Skill";
  static constexpr auto fields =
      std::make_tuple(required("name", &Skill::name), field("description", &Skill::description),
                      required("path", &Skill::path), required("enabled", &Skill::enabled));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::skills::Skill);

namespace quorbelin::skills {

namespace stdfs = std::filesystem;

using provider::types::AgentKind;

namespace {
// Set by init; as long as it is empty, default_dir answers with "skills" relative to the working
// directory.
SetOnce<stdfs::path> CONFIG_DIR;
constexpr std::string_view kTarget = "quorbelin_server::skills";

// The front matter's lines: after the opening "---" up to the first "\n---", or to the end.
std::vector<std::string_view> front_matter_lines(std::string_view text) {
  // The lines are views into `text`, so they must not outlive it.
  std::vector<std::string_view> lines;
  if (!text.starts_with("---")) return lines;
  std::string_view rest = text.substr(3);
  // Keeps the newline before the closing dashes. "---\nname: a\n---\nbody" is cut to "\nname: a\n"
  // and gives two lines: an empty one, the rest of the opening line, and "name: a".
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
  // Has to come first, as default_dir below builds its path from this value.
  CONFIG_DIR.set(config_dir);
  std::error_code ec;
  stdfs::create_directories(default_dir(), ec);
  // Removes these folders with all they hold. One that does not exist is no error, and other
  // failures are ignored, as for the folder created above.
  for (const char* old : {"skills-enabled", "agents-for-claude", "agents-for-codex"}) stdfs::remove_all(config_dir / old, ec);
}

stdfs::path default_dir() {
  const auto* config = CONFIG_DIR.get();
  return config ? *config / "skills" : stdfs::path("skills");
}

// A setting of nothing but white space counts as unset. The folder is not checked here; one that
// cannot be opened makes `list` return no skills.
stdfs::path dir(const settings::Settings& settings) {
  std::string_view own = settings.skills_dir ? unicode::trim(*settings.skills_dir) : std::string_view();
  return own.empty() ? default_dir() : stdfs::path(own);
}

stdfs::path cli_dir(std::string_view agent) { return system::dirs::dirs().cache / "launch" / agent; }

// Gives the candidate paths without checking that they exist: the skills folder in use, three
// launch copies and, when a home is known, eight folders below it, so four or twelve in all.
std::vector<std::string> folders(const settings::Settings& settings) {
  std::vector<std::string> out;
  out.push_back(dir(settings).string());
  for (const char* agent : {"claude", "codex", "opencode"}) out.push_back((cli_dir(agent) / "skills").string());
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return out;
  for (const char* sub : {".claude/skills", ".claude/plugins", ".codex/skills", ".agents/skills", ".config/opencode/skills",
                          ".config/opencode/skill", ".config/opencode/.opencode/skills", ".opencode/skills"})
    out.push_back((stdfs::path(home) / sub).string());
  return out;
}

// The first line that starts with the key decides, even if its value turns out empty. The key must
// stand at the very start of the line, so an indented one is passed over.
std::optional<std::string> field(std::string_view text, std::string_view key) {
  auto lines = front_matter_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The colon must follow at once, which keeps "names: x" from answering for "name". On a line
    // that ends with the key the second substr is empty, not out of range.
    if (!line.starts_with(key) || line.substr(key.size()).substr(0, 1) != ":") continue;
    std::string_view value = unicode::trim(line.substr(key.size() + 1));
    // The value stands on the indented lines below. Both ">" and "|" are joined with single
    // spaces: "description: >", "  Reads", "  PDFs" gives "Reads PDFs". An empty or unindented
    // line ends it.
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
    // Strips quotes of either kind from both ends and keeps those inside, so "it's" in double
    // quotes gives it's. A value made of quotes alone counts as missing.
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
    // An entry without a readable SKILL.md is no skill and is passed over without a message.
    if (!text) continue;
    Skill skill;
    // A skill without a name in its front matter goes by its folder's name, made valid first
    // because file names may hold any bytes.
    skill.name = field(*text, "name").value_or(utf8::make_valid(it->path().filename().native()));
    skill.description = field(*text, "description");
    std::error_code resolve_ec;
    // Resolves links, so the path names the real file. sync takes its parent as the folder to
    // copy, so for a linked skill the real folder's name is used there. If resolving fails, the
    // path as found is kept.
    stdfs::path real = stdfs::canonical(file, resolve_ec);
    skill.path = utf8::make_valid((resolve_ec ? file : real).native());
    skills.push_back(std::move(skill));
  }
  // Folder iteration has no fixed order, so sorting makes the result repeatable; skills of equal
  // name stay in the order they were read.
  std::ranges::stable_sort(skills, {}, &Skill::name);
  return skills;
}

std::vector<Skill> all(const settings::Settings& settings) {
  auto skills = list(dir(settings));
  // The settings list names, not paths, so one entry switches off every skill of that name.
  for (auto& skill : skills) skill.enabled = std::ranges::find(settings.disabled_skills, skill.name) == settings.disabled_skills.end();
  std::ranges::stable_sort(skills, {}, &Skill::name);
  return skills;
}

std::vector<Skill> enabled(std::vector<Skill> skills) {
  std::erase_if(skills, [](const Skill& skill) { return !skill.enabled; });
  return skills;
}

// Lists whatever it is given without looking at `enabled`, so a caller that wants only those
// filters first. An empty list gives no text at all, not a heading without entries.
std::optional<std::string> instructions(const std::vector<Skill>& skills) {
  if (skills.empty()) return std::nullopt;
  std::string text =
      "Skills: each is a SKILL.md with instructions for one kind of task. When a task matches a skill, read its "
      "SKILL.md first and follow it.";
  for (const auto& skill : skills) {
    text += fmt::format("\n- {} ({})", skill.name, skill.path);
    if (skill.description) text += ": " + *skill.description;
  }
  return text;
}

// ---- invoking a skill from a message ----------------------------------------------------------

std::optional<std::string_view> mention(std::string_view word) {
  // "$pdf," gives "pdf", while "$pdf.md" stays "pdf.md", as only marks at the end are cut. A lone
  // "$" gives an empty name, not null. The result is a view into `word`.
  if (!word.starts_with('$')) return std::nullopt;
  word.remove_prefix(1);
  while (!word.empty() && std::string_view(".,!?;:)").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

namespace {
// Words that are no mention give null, which never equals a name, so plain "pdf" in the text does
// not count.
bool mentions(std::string_view text, std::string_view name) {
  return std::ranges::any_of(threads::text::words(text), [&](std::string_view word) { return mention(word) == name; });
}
}  // namespace

std::optional<Invoked> invoked(std::string_view text, const std::vector<Skill>& skills) {
  // The first word that names a given skill wins; an unknown one such as "$HOME" is passed over
  // and the search goes on.
  for (std::string_view word : threads::text::words(text)) {
    auto name = mention(word);
    if (!name) continue;
    auto skill = std::ranges::find(skills, *name, &Skill::name);
    if (skill == skills.end()) continue;
    // A leading "$name" is the invocation itself; anywhere else the mention stays in the text.
    std::string_view rest = unicode::trim_start(text);
    std::string_view after;
    size_t n = 0;
    // For "$pdf merge a.pdf" the rest becomes "merge a.pdf". The check for a space or the end
    // protects longer words: in "$pdf-x and $pdf", with only "pdf" known, the text stays whole.
    if (rest.starts_with('$') && rest.substr(1).starts_with(skill->name)) {
      after = rest.substr(1 + skill->name.size());
      if (after.empty() || threads::text::space_at(after, 0, n)) rest = after;
    }
    return Invoked{*skill, std::string(unicode::trim(rest))};
  }
  return std::nullopt;
}

// The skill "pdf" with "merge a.pdf" becomes "/claude:pdf merge a.pdf" for Claude and "$pdf merge
// a.pdf" for Codex. The remaining kinds get a sentence with the path of the SKILL.md to read.
std::string invocation(AgentKind kind, const Skill& skill, std::string_view text) {
  std::string out;
  switch (kind) {
    case AgentKind::Claude:
      out = fmt::format("/claude:{} {}", skill.name, text);
      break;
    case AgentKind::Codex:
      // A mention that `invoked` left inside the text already names the skill, so no second one is
      // put in front.
      out = mentions(text, skill.name) ? std::string(text) : fmt::format("${} {}", skill.name, text);
      break;
    case AgentKind::Antigravity:
    case AgentKind::OpenCode:
    case AgentKind::Api:
      out = fmt::format("Use the {} skill: read {} and follow it.\n\n{}", skill.name, skill.path, text);
      break;
  }
  // With an empty text the formats above end in a space or blank lines, which go here:
  // "/claude:pdf " becomes "/claude:pdf".
  out.resize(unicode::trim_end(out).size());
  return out;
}

// Reads the skills folder anew at each call, so changes on disk count at once. Disabled skills are
// filtered out before the search, so naming one gives null.
std::optional<std::string> invocation_in(const settings::Settings& settings, AgentKind kind, std::string_view text) {
  auto found = invoked(text, enabled(all(settings)));
  if (!found) return std::nullopt;
  return invocation(kind, found->skill, found->rest);
}

// ---- copies in the agents' launch folders -----------------------------------------------------

void remove_path(const stdfs::path& path) {
  // The error is not passed on, so a caller cannot tell from here whether the path is gone.
  std::error_code ec;
  // remove_all takes a file, or a link as the link itself, as well as a folder.
  stdfs::remove_all(path, ec);
}

namespace {

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Whether the folder `resolved` is one of `chain` or holds one of them: following a link there
// would copy or watch a folder inside itself without end.
bool leads_back(const stdfs::path& resolved, const std::vector<stdfs::path>& chain) {
  // Compares whole path components: `resolved` matches when all of it is a prefix of a chain
  // folder. "/a/b" leads back from "/a/b/c" but not from "/a/bc". Both sides must be resolved for
  // this to hold.
  return std::ranges::any_of(chain, [&](const stdfs::path& folder) {
    auto [end, _] = std::ranges::mismatch(resolved, folder);
    return end == resolved.end();
  });
}

// Writes `bytes` as `target` through a fresh ".part" file beside it renamed over it, so that an
// agent reading the copy sees the old file or the new one, never half of one.
Status replace_file(const stdfs::path& target, std::string_view bytes) {
  std::string id = uuid::v4();
  std::erase(id, '-');
  // The part file lies in the target's own folder because rename cannot move a file across file
  // systems.
  stdfs::path part = target.parent_path() / (id + ".part");
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
  bool written = system::fs::write_all(fd, bytes);
  // Saved before close, which may set errno itself.
  int write_errno = errno;
  // Some write errors show only at close. Its errno is taken only when the writing had succeeded,
  // so that the first failure is the one reported.
  if (::close(fd) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) {
    ::unlink(part.c_str());
    return fail(std::error_code(write_errno, std::generic_category()).message());
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return fail(std::error_code(e, std::generic_category()).message());
  }
  return {};
}

// Whether the regular file (not a link) `target` holds exactly `bytes`.
bool holds(const stdfs::path& target, std::string_view bytes) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to identical content still counts as different
  // and is replaced by a plain file.
  if (!stdfs::is_regular_file(stdfs::symlink_status(target, ec)) || ec) return false;
  // Comparing sizes first spares reading a file that cannot match.
  if (stdfs::file_size(target, ec) != bytes.size() || ec) return false;
  auto text = system::fs::read_existing(target);
  return text && *text && **text == bytes;
}

// Makes `target` a copy of `source`: it first creates and updates, going down into folders, and
// then removes what the source no longer has. `chain` holds the resolved folders from the top down
// to this one. The first error ends the copying and leaves what was done so far.
Status mirror_into(const stdfs::path& source, const stdfs::path& target, std::vector<stdfs::path>& chain) {
  std::error_code ec;
  // A copy's folders are plain folders: anything else in their place (a file, or a link that
  // would carry the copying elsewhere) goes first.
  if (auto status = stdfs::symlink_status(target, ec); !ec && !stdfs::is_directory(status)) remove_path(target);
  stdfs::create_directories(target, ec);
  if (ec) return fail(error_text(ec));

  stdfs::directory_iterator it(source, ec);
  if (ec) return fail(error_text(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(error_text(ec));
    const stdfs::directory_entry& entry = *it;
    stdfs::path into = target / entry.path().filename();
    // Follows links, so a linked folder is copied as a plain folder with its content.
    if (entry.is_directory(ec)) {
      stdfs::path resolved = stdfs::canonical(entry.path(), ec);
      if (ec) return fail(error_text(ec));
      if (leads_back(resolved, chain)) {
        log_warning(kTarget, "skipped {}: the link leads back to a folder being copied", entry.path().string());
        continue;
      }
      chain.push_back(resolved);
      auto copied = mirror_into(entry.path(), into, chain);
      // Popped before TRY may return, so the chain is restored on failure too. It holds only the
      // way down, so a folder linked from two places side by side is copied twice and not taken
      // for a loop.
      chain.pop_back();
      TRY(copied);
      continue;
    }
    if (ec) return fail(error_text(ec));
    auto bytes = system::fs::read_existing(entry.path());
    if (!bytes) return fail(std::move(bytes.error()));
    // read_existing tells a missing file from a failed read: the outer result holds the error, the
    // inner one is empty. A file gone since the listing ends up here.
    if (!*bytes) return fail(std::error_code(ENOENT, std::generic_category()).message());
    // An unchanged copy is left alone, not rewritten.
    if (holds(into, **bytes)) continue;
    // rename cannot put a file over a folder, so a folder in the way has to go first.
    if (auto status = stdfs::symlink_status(into, ec); !ec && stdfs::is_directory(status)) remove_path(into);
    TRY(replace_file(into, **bytes));
  }
  // A failed increment turns the iterator into the end one, which ends the loop normally; the
  // error is seen only here.
  if (ec) return fail(error_text(ec));

  stdfs::directory_iterator copies(target, ec);
  if (ec) return fail(error_text(ec));
  // Collected first and removed after the walk, so the folder does not change while it is being
  // read. A ".part" file left by an interrupted copy has no counterpart in the source and goes the
  // same way.
  std::vector<stdfs::path> stale;
  for (; copies != stdfs::directory_iterator(); copies.increment(ec)) {
    if (ec) return fail(error_text(ec));
    std::error_code missing;
    auto status = stdfs::status(source / copies->path().filename(), missing);
    if (missing || !stdfs::exists(status)) stale.push_back(copies->path());
  }
  if (ec) return fail(error_text(ec));
  for (const auto& path : stale) remove_path(path);
  return {};
}

}  // namespace

Status mirror(const stdfs::path& source, const stdfs::path& target) {
  std::error_code ec;
  stdfs::path resolved = stdfs::canonical(source, ec);
  // Starting with the source itself lets leads_back catch a link that points at it or at a folder
  // above it.
  std::vector<stdfs::path> chain{ec ? source : resolved};
  return mirror_into(source, target, chain);
}

// Returns the agent's launch folder, the parent of "skills", or null when the "skills" folder
// cannot be created or opened. A skill that fails to copy is only logged, and the others go on.
std::optional<stdfs::path> sync(const settings::Settings& settings, std::string_view agent) {
  stdfs::path root = cli_dir(agent) / "skills";
  std::error_code ec;
  stdfs::create_directories(root, ec);
  if (ec) return std::nullopt;

  std::vector<std::pair<stdfs::path, stdfs::path>> copies;  // skill folder, its name
  for (const auto& skill : enabled(all(settings))) {
    stdfs::path folder = stdfs::path(skill.path).parent_path();
    // The folder's last component becomes the copy's name; a skill directly in "/" has none and is
    // left out.
    if (folder.empty() || !folder.has_filename()) continue;
    copies.emplace_back(folder, folder.filename());
  }

  stdfs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  // Copies of skills that were removed or disabled since the last call go here; the kept ones are
  // brought up to date by `mirror` below.
  std::vector<stdfs::path> stale;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    stdfs::path name = it->path().filename();
    if (std::ranges::find(copies, name, &std::pair<stdfs::path, stdfs::path>::second) == copies.end())
      stale.push_back(it->path());
  }
  for (const auto& path : stale) remove_path(path);

  for (const auto& [folder, name] : copies)
    if (auto copied = mirror(folder, root / name); !copied)
      log_warning(kTarget, "failed to copy the {} skill for {}: {}", utf8::make_valid(name.native()), agent,
                  copied.error());
  return root.parent_path();
}

// ---- the watcher ----------------------------------------------------------------------------

// What the inotify reader hands to the "skills-watch" thread: a count of changes, and whether the
// watcher was dropped.
struct Watcher::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  // Only zero or not matters to the thread, which resets it to take up all changes at once.
  size_t pending = 0;
  bool closed = false;
  // Weak because the Inotify's callback holds this queue: a strong pointer would close a circle,
  // and the Watcher could no longer end the Inotify by letting go of it.
  std::weak_ptr<watch::Inotify> inotify;  // to watch folders created below the watched one
  stdfs::path root;                       // the watched folder, resolved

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

// Watches `folder` and the folders below it, following folder links except those leading back to
// a folder on the way down or above it (`chain`, resolved), which would have the walk go round.
void watch_tree(watch::Inotify& inotify, const stdfs::path& folder, std::vector<stdfs::path>& chain) {
  (void)inotify.add_watch(folder);
  std::error_code ec;
  // An error ends the walk of this folder quietly; the watches already added stay.
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    stdfs::path resolved = stdfs::canonical(it->path(), entry_ec);
    if (entry_ec) continue;
    if (leads_back(resolved, chain)) {
      log_warning(kTarget, "not watching {}: the link leads back to a folder being watched", it->path().string());
      continue;
    }
    chain.push_back(std::move(resolved));
    watch_tree(inotify, it->path(), chain);
    chain.pop_back();
  }
}

// `folder` is the root itself or a path just created, which may be a file and is then ignored.
// Walking all of it also finds folders made inside before its watch was in place.
void watch_below(watch::Inotify& inotify, const stdfs::path& root, const stdfs::path& folder) {
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) return;
  std::vector<stdfs::path> chain{root};
  // The root is in the chain already, and leads_back would reject it as its own repeat, so it
  // skips the test.
  if (stdfs::path resolved = stdfs::canonical(folder, ec); !ec && resolved != root) {
    if (leads_back(resolved, chain)) {
      log_warning(kTarget, "not watching {}: the link leads back to a folder being watched", folder.string());
      return;
    }
    chain.push_back(std::move(resolved));
  }
  watch_tree(inotify, folder, chain);
}

// With a settle time of 200 ms, changes at 0, 150 and 300 ms lead to one callback at 500 ms.
void settle_loop(const std::shared_ptr<Watcher::Queue>& queue, const std::function<void()>& callback,
                 std::chrono::milliseconds settle) {
  std::unique_lock lock(queue->mutex);
  auto woken = [&] { return queue->pending > 0 || queue->closed; };
  for (;;) {
    // At rest the thread too waits on the engine's clock, so that a test moving the clock sees it
    // done once its callback has run.
    clock::wait(queue->changed, lock, woken);
    // If changes are pending when the queue closes, the loop goes on: the wait below returns at
    // once and the callback runs one last time, possibly after the Watcher is gone.
    if (queue->pending == 0) return;  // closed
    // Each further change starts the quiet time anew.
    do {
      queue->pending = 0;
    } while (clock::wait_for(queue->changed, lock, settle, woken) && !queue->closed);
    queue->pending = 0;
    // Released during the callback so that `send`, `idle` and `close` do not block on it. Changes
    // counted meanwhile make the next wait return at once.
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
  // Wakes the thread so that it can end; nothing joins it.
  queue_->close();
}

bool Watcher::idle() const {
  // Asked first because events move from the Inotify to the queue; in the reverse order one could
  // slip across between the two checks. `pending` is also zero during the quiet time, so true does
  // not mean that the callback has run.
  if (!inotify_->idle()) return false;
  std::lock_guard lock(queue_->mutex);
  return queue_->pending == 0;
}

Result<std::unique_ptr<Watcher>> watch(const stdfs::path& folder, std::function<void()> callback,
                                       std::chrono::milliseconds settle) {
  // A folder reached through a symbolic link is watched where it really is.
  std::error_code ec;
  stdfs::path target = stdfs::canonical(folder, ec);
  if (ec) target = folder;
  // Shared by the Watcher, the inotify callback and the thread, so it lives until the last of them
  // is done.
  auto queue = std::make_shared<Watcher::Queue>();
  queue->root = target;
  auto created = watch::Inotify::create([queue](watch::Instant, watch::WatchItem item) {
    // Only a creation can bring a new folder to watch, but every item, whatever its kind, counts
    // as a change. The new watches are added before the change is reported.
    if (auto* event = std::get_if<watch::WatchEvent>(&item); event && event->kind == watch::EventKind::Create)
      if (auto inotify = queue->inotify.lock())
        for (const auto& path : event->paths) watch_below(*inotify, queue->root, path);
    queue->send();
  });
  if (!created) return fail(created.error());
  std::shared_ptr<watch::Inotify> inotify = std::move(*created);
  // Set before the first watch is added, so that a creation event finds the pointer.
  queue->inotify = inotify;
  // A failure on the folder itself fails the whole call, while watch_tree ignores those further
  // down.
  if (auto added = inotify->add_watch(target); !added)
    return fail("Could not watch " + folder.string() + ": " + added.error());
  watch_below(*inotify, target, target);
  try {
    // Detached, so destroying the Watcher does not wait for a running callback. The thread owns
    // copies of what it uses.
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
