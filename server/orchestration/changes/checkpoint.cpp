#include "orchestration/changes/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/record.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "logging/core/log.h"
#include "system/os_error.h"
#include "system/text.h"

namespace quorbelin::orchestration::changes::checkpoint {

namespace stdfs = std::filesystem;
using workspace::git::Session;

namespace {

constexpr std::string_view LOG_TARGET = "quorbelin_server::orchestration::changes::checkpoint";
constexpr std::string_view kCheckpoints = "refs/quorbelin/checkpoints";
constexpr std::string_view kTurnEnds = "refs/quorbelin/turn-ends";
constexpr std::string_view kRestores = "refs/quorbelin/restores";

std::string prefix(std::string_view kind, std::string_view thread) { return fmt::format("{}/{}/", kind, thread); }

// The ref names under `refs_prefix`, one per line of for-each-ref; none when git fails.
std::vector<std::string> refs_under(Session& s, const std::string& refs_prefix) {
  std::vector<std::string> names;
  auto out = git(s, {"for-each-ref", "--format=%(refname)", refs_prefix});
  if (!out) return names;
  for (std::string_view line : system::text::split(*out, '\n'))
    if (!line.empty()) names.emplace_back(line);
  return names;
}

void delete_ref(Session& s, const std::string& name) { (void)run(s, {"update-ref", "-d", name}); }

// A file of the repository's git folder that belongs to this work tree alone (its index, or a
// temporary index beside it): in the git folder the session located, so no git process is started
// to ask where it is. Outside a repository git is asked, and fails as git fails there.
Result<stdfs::path> in_git_dir(Session& s, const std::string& name) {
  if (auto dir = s.git_dir()) return *dir / name;
  stdfs::path printed(TRY(git(s, {"rev-parse", "--git-path", name})));
  return printed.is_absolute() ? printed : s.root() / printed;
}

// Deletes the temporary index and the lock git may have left beside it after a failure.
void remove_index(const stdfs::path& index) {
  std::error_code ec;
  stdfs::remove(index, ec);
  stdfs::remove(index.native() + ".lock", ec);
}

// A fresh temporary index path beside the repository's own: "quorbelin-index-<uuid>".
Result<stdfs::path> temporary_index(Session& s) {
  return in_git_dir(s, "quorbelin-index-" + uuid::v4());
}

// A temporary index that goes, with its lock, when the operation that made it ends.
struct TemporaryIndex {
  stdfs::path path;
  explicit TemporaryIndex(stdfs::path p) : path(std::move(p)) {}
  TemporaryIndex(const TemporaryIndex&) = delete;
  TemporaryIndex& operator=(const TemporaryIndex&) = delete;
  ~TemporaryIndex() { remove_index(path); }
};

}  // namespace

// ---- the runner ----------------------------------------------------------------------------------

Result<system::process::Output> run(Session& s, const std::vector<std::string>& args,
                                    const std::optional<stdfs::path>& index, const std::optional<std::string>& input,
                                    bool files) {
  return s.checked(args, {.input = input, .index = index, .files = files});
}

Result<std::string> git(Session& s, const std::vector<std::string>& args) {
  auto out = TRY(run(s, args));
  return std::string(unicode::trim(out.out_text()));
}

// ---- snapshots and refs ----------------------------------------------------------------------------

Result<std::string> snapshot(Session& s) {
  stdfs::path own = TRY(in_git_dir(s, "index"));
  stdfs::path index = TRY(temporary_index(s));
  std::error_code ec;
  if (stdfs::exists(own, ec)) {
    stdfs::copy_file(own, index, stdfs::copy_options::overwrite_existing, ec);
    // The copy keeps the index's modification time: git takes an entry changed in the same moment
    // as its index for possibly stale and compares its content, and a newer copy would hide such an
    // edit behind matching size and time.
    if (!ec) stdfs::last_write_time(index, stdfs::last_write_time(own, ec), ec);
    if (ec) {
      remove_index(index);
      return fail(fmt::format("{}: {}", index.string(), system::os_error_text(ec.value())));
    }
  }
  auto tree = [&]() -> Result<std::string> {
    // Both read work-tree files: write-tree too may compare a racily clean entry with its file.
    TRY(run(s, {"add", "-A"}, index, std::nullopt, true));
    auto out = TRY(run(s, {"write-tree"}, index, std::nullopt, true));
    return std::string(unicode::trim(out.out_text()));
  }();
  remove_index(index);
  return tree;
}

std::string ref_name(std::string_view thread, std::string_view message) {
  return prefix(kCheckpoints, thread) + std::string(message);
}

std::string turn_end_ref(std::string_view thread, std::string_view reply) {
  return prefix(kTurnEnds, thread) + std::string(reply);
}

std::string restore_ref(std::string_view thread, std::string_view message) {
  return prefix(kRestores, thread) + std::string(message);
}

void capture(const stdfs::path& root, std::string_view thread, std::string_view message) {
  Session s(root);
  if (auto located = s.locate(); !located) {
    log_warning(LOG_TARGET, "failed to take a checkpoint: {}", located.error());
    return;
  }
  if (!s.repository()) return;  // not a repository, or no git: no checkpoints here
  auto taken = [&]() -> Status {
    auto tree = TRY(snapshot(s));
    TRY(s.set_ref(ref_name(thread, message), tree));
    return {};
  }();
  if (!taken) log_warning(LOG_TARGET, "failed to take a checkpoint: {}", taken.error());
}

std::optional<TurnTrees> record_end(const stdfs::path& root, std::string_view thread, std::string_view message,
                                    const std::vector<std::string>& replies) {
  Session s(root);
  auto before = git(s, {"rev-parse", "--verify", "-q", ref_name(thread, message)});
  if (!before) return std::nullopt;
  auto after = snapshot(s);
  if (!after) {
    log_warning(LOG_TARGET, "failed to snapshot a turn's end: {}", after.error());
    return std::nullopt;
  }
  for (const auto& reply : replies) (void)s.set_ref(turn_end_ref(thread, reply), *after);
  return TurnTrees{std::move(*before), std::move(*after)};
}

std::vector<std::string> list(const stdfs::path& root, std::string_view thread) {
  Session s(root);
  std::string p = prefix(kCheckpoints, thread);
  std::vector<std::string> ids;
  for (auto& name : refs_under(s, p))
    if (name.starts_with(p)) ids.push_back(name.substr(p.size()));
  return ids;
}

void remove(const stdfs::path& root, std::string_view thread, const std::optional<std::vector<std::string>>& messages) {
  Session s(root);
  std::vector<std::string> ids = messages ? *messages : list(root, thread);
  for (const auto& id : ids) {
    delete_ref(s, ref_name(thread, id));
    delete_ref(s, turn_end_ref(thread, id));
  }
  if (messages) return;
  // Turn ends are keyed by reply ids, restores by messages no longer in the thread: both are found
  // by their prefix.
  for (auto kind : {kTurnEnds, kRestores})
    for (auto& name : refs_under(s, prefix(kind, thread))) delete_ref(s, name);
}

// ---- parsing git's lists ------------------------------------------------------------------------

std::vector<NameStatus> name_status(std::string_view output) {
  std::vector<std::string_view> pieces;
  for (std::string_view piece : system::text::split(output, '\0'))
    if (!piece.empty()) pieces.push_back(piece);
  std::vector<NameStatus> pairs;
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) pairs.push_back({std::string(pieces[i]), std::string(pieces[i + 1])});
  return pairs;
}

std::optional<NumStat> numstat_record(std::string_view piece) {
  size_t t1 = piece.find('\t');
  if (t1 == std::string_view::npos) return std::nullopt;
  size_t t2 = piece.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return std::nullopt;
  auto count = [](std::string_view text) { return system::text::parse_unsigned<uint32_t>(text).value_or(0); };
  return NumStat{std::string(piece.substr(t2 + 1)), count(piece.substr(0, t1)), count(piece.substr(t1 + 1, t2 - t1 - 1))};
}

// ---- a turn's files ------------------------------------------------------------------------------

Result<std::vector<std::string>> turn_diff_fields(Session& s, const TurnTrees& turn, std::string_view mode,
                                                  const std::vector<std::string>& paths) {
  std::vector<std::string> args{"diff-tree", "-r", "-z", "--relative", "--no-renames", std::string(mode),
                                turn.before, turn.after, "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  auto out = TRY(run(s, args));
  std::vector<std::string> fields;
  std::string text = out.out_text();
  for (std::string_view piece : system::text::split(text, '\0'))
    if (!piece.empty()) fields.emplace_back(piece);
  return fields;
}

namespace {

// The three texts a file's state is decided from.
struct Objects {
  std::string current;  // the hash of its content now
  std::string before;   // the object in the tree before the turn, or git's " missing" answer
  std::string head;     // the object in HEAD, or git's " missing" answer
};

// Paths that git's line-by-line readers would take apart or read otherwise: a line feed splits the
// line, a carriage return at its end is dropped, and hash-object unquotes a line that starts with
// a double quote. They are looked up one by one instead, so they never shift another path's answer.
bool fits_a_line(std::string_view path) {
  return path.find('\n') == std::string_view::npos && !path.ends_with('\r') && !path.starts_with('"');
}

// Git's answer lines, each without its line feed and a carriage return before it.
std::vector<std::string_view> answer_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return lines;
}

// The objects of candidates that fit a line: one cat-file for every tree lookup and one
// hash-object for every file, whatever their number.
Status batch_objects(Session& s, const stdfs::path& root, const TurnTrees& turn, const std::string& prefix,
                     const std::vector<std::string>& candidates, std::map<std::string, Objects>& objects) {
  std::string lookups, files;
  for (const auto& path : candidates) {
    lookups += fmt::format("{}:{}{}\nHEAD:{}{}\n", turn.before, prefix, path, prefix, path);
    files += (root / path).native() + "\n";
  }
  auto trees = TRY(run(s, {"cat-file", "--batch-check=%(objectname)"}, std::nullopt, lookups));
  auto hashes = TRY(run(s, {"hash-object", "--stdin-paths"}, std::nullopt, files, true));
  std::string tree_text = trees.out_text(), hash_text = hashes.out_text();
  auto tree_lines = answer_lines(tree_text), hash_lines = answer_lines(hash_text);
  size_t next_tree = 0;
  for (size_t i = 0; i < candidates.size() && i < hash_lines.size(); ++i) {
    auto line = [&] { return next_tree < tree_lines.size() ? std::string(tree_lines[next_tree++]) : std::string(); };
    Objects o{std::string(hash_lines[i]), line(), line()};
    objects[candidates[i]] = std::move(o);
  }
  return {};
}

// The objects of one candidate that does not fit a line, asked with the path as an argument.
Status single_objects(Session& s, const TurnTrees& turn, const std::string& prefix, const std::string& path,
                      std::map<std::string, Objects>& objects) {
  auto hash = TRY(run(s, {"hash-object", "--", path}, std::nullopt, std::nullopt, true));
  auto lookup = [&](const std::string& tree) {
    auto out = git(s, {"rev-parse", "--verify", "-q", fmt::format("{}:{}{}", tree, prefix, path)});
    return out ? *out : std::string("missing");
  };
  objects[path] = Objects{std::string(unicode::trim(hash.out_text())), lookup(turn.before), lookup("HEAD")};
  return {};
}

}  // namespace

Result<std::vector<TurnFile>> turn_files(const stdfs::path& root, const TurnTrees& turn,
                                         const std::vector<std::string>& paths) {
  Session s(root);
  std::map<std::string, std::string, std::less<>> status;
  auto fields = TRY(turn_diff_fields(s, turn, "--name-status", paths));
  for (size_t i = 0; i + 1 < fields.size(); i += 2) status[fields[i + 1]] = fields[i];
  std::map<std::string, std::pair<uint32_t, uint32_t>, std::less<>> counts;
  for (const auto& piece : TRY(turn_diff_fields(s, turn, "--numstat", paths)))
    if (auto record = numstat_record(piece)) counts[record->path] = {record->additions, record->deletions};

  std::vector<std::string> lined, unlined;
  for (const auto& path : paths) {
    auto it = status.find(path);
    if (it == status.end() || it->second == "D") continue;
    std::error_code ec;
    if (!stdfs::is_regular_file(root / path, ec)) continue;
    (fits_a_line(path) ? lined : unlined).push_back(path);
  }
  TRY(s.locate());
  std::string prefix = s.prefix();
  std::map<std::string, Objects> objects;
  TRY(batch_objects(s, root, turn, prefix, lined, objects));
  for (const auto& path : unlined) TRY(single_objects(s, turn, prefix, path, objects));

  std::vector<TurnFile> files;
  files.reserve(paths.size());
  for (const auto& path : paths) {
    TurnFile f{.path = path};
    if (auto c = counts.find(path); c != counts.end()) std::tie(f.additions, f.deletions) = c->second;
    auto o = objects.find(path);
    if (!status.contains(path)) f.state = TurnFileState::Unchanged;
    else if (o == objects.end()) f.state = TurnFileState::Deleted;
    else if (o->second.current == o->second.before) f.state = TurnFileState::Reverted;
    else if (o->second.current == o->second.head) f.state = TurnFileState::Committed;
    else f.state = TurnFileState::Uncommitted;
    files.push_back(std::move(f));
  }
  return files;
}

Result<std::string> turn_file_diff(const stdfs::path& root, const TurnTrees& turn, std::string_view path) {
  Session s(root);
  // Two trees: no work-tree file is read, and no external diff or text conversion runs.
  return git(s, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--relative", turn.before, turn.after, "--",
                 std::string(path)});
}

// ---- restore ------------------------------------------------------------------------------------

namespace {

// What is at a path below the project folder, reached without following any link.
enum class Found {
  Absent,   // nothing there
  Blocked,  // a folder on the way is a file or a link (named in `blocker`)
  Folder,   // a real folder
  Entry,    // a file, a link or another entry that is not a folder
};
struct At {
  Found found = Found::Absent;
  std::string blocker;  // for Blocked: the leading part of the path that is not a folder
};

At look(const stdfs::path& root, std::string_view rel) {
  struct stat st {};
  size_t from = 0;
  for (;;) {
    size_t slash = rel.find('/', from);
    std::string part(rel.substr(0, slash));
    if (::lstat((root / part).c_str(), &st) != 0) return {};
    if (slash == std::string_view::npos) return {S_ISDIR(st.st_mode) ? Found::Folder : Found::Entry, {}};
    if (!S_ISDIR(st.st_mode)) return {Found::Blocked, std::move(part)};
    from = slash + 1;
  }
}

// Deletes the entry at `rel` (raw bytes, relative to `root`) without going through a link: every
// folder on the way is opened without following links, and the last entry is unlinked itself, so
// a link is removed as a link. An entry that is gone already, whose folder is no longer a folder of
// the project, or that is a folder now while a file was meant (git put a folder of the checkpoint
// back in its place), is not there to delete. `folder`: remove an empty folder instead.
Status delete_entry(const stdfs::path& root, std::string_view rel, bool folder = false) {
  auto full = [&] { return utf8::make_valid((root / std::string(rel)).native()); };
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(fmt::format("{}: {}", full(), system::last_os_error()));
  auto parts = system::text::split(rel, '/');
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir, std::string(parts[i]).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    ::close(dir);
    if (next < 0) {
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) return {};
      return fail(fmt::format("{}: {}", full(), system::os_error_text(error)));
    }
    dir = next;
  }
  int removed = ::unlinkat(dir, std::string(parts.back()).c_str(), folder ? AT_REMOVEDIR : 0);
  int error = errno;
  ::close(dir);
  if (removed != 0 && error != ENOENT && !(error == EISDIR && !folder))
    return fail(fmt::format("{}: {}", full(), system::os_error_text(error)));
  return {};
}

// Paths, NUL-terminated one after the other, for git's -z readers.
std::string nul_list(const std::vector<std::string>& paths, std::string_view lead = {}) {
  std::string text;
  for (const auto& path : paths) {
    text += lead;
    text += path;
    text += '\0';
  }
  return text;
}

// The paths (relative to the project folder) each pair of trees differs in.
Status differing(Session& s, const std::string& before, const std::string& after,
                 std::set<std::string>& paths) {
  auto out =
      TRY(run(s, {"diff-tree", "-r", "-z", "--relative", "--no-renames", "--name-only", before, after}));
  for (std::string_view path : system::text::split(out.out, '\0'))
    if (!path.empty()) paths.emplace(path);
  return {};
}

// The paths that this chat's turns since the checkpoint changed: what each recorded turn changed
// between its two trees and, for a turn whose end was never recorded, what changed from its
// checkpoint until now. A recorded tree the repository no longer has leaves only the broad answer:
// everything that changed since the restored message's own checkpoint.
Result<std::set<std::string>> turns_changed(Session& s, std::string_view thread, std::string_view message,
                                            const RestoreScope& scope) {
  std::set<std::string> paths;
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<std::string> unrecorded = scope.unrecorded;
  for (const auto& turn : scope.turns)
    if (seen.emplace(turn.before, turn.after).second && !differing(s, turn.before, turn.after, paths) &&
        std::find(unrecorded.begin(), unrecorded.end(), message) == unrecorded.end())
      unrecorded.emplace_back(message);
  std::optional<std::string> now;
  for (const auto& asked : unrecorded) {
    auto checkpoint = git(s, {"rev-parse", "--verify", "-q", ref_name(thread, asked)});
    if (!checkpoint) continue;  // a message the agent got mid-turn: its turn is another's
    if (!now) now = TRY(snapshot(s));
    TRY(differing(s, *checkpoint, *now, paths));
  }
  return paths;
}

// The modes of the entries of an index, by path relative to the project folder.
Result<std::map<std::string, std::string, std::less<>>> index_modes(Session& s, const stdfs::path& index) {
  auto out = TRY(run(s, {"ls-files", "-s", "-z"}, index));
  std::map<std::string, std::string, std::less<>> modes;
  for (std::string_view record : system::text::split(out.out, '\0')) {
    size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    modes.emplace(record.substr(tab + 1), record.substr(0, record.find(' ')));
  }
  return modes;
}

// Which of `paths` the ignore rules in the work tree exclude now; what `index` holds counts as
// tracked, never ignored. Each path goes as "./path", so a name that starts like pathspec magic
// (":!x") is still the name itself.
Result<std::set<std::string>> ignored(Session& s, const stdfs::path& index,
                                      const std::vector<std::string>& paths) {
  std::set<std::string> out;
  if (paths.empty()) return out;
  auto done =
      TRY(s.raw({"--no-literal-pathspecs", "check-ignore", "-z", "--stdin", "--verbose", "--non-matching"},
                {.input = nul_list(paths, "./"), .index = index, .files = false}));
  if (auto code = done.status.code(); code != 0 && code != 1)
    return fail(fmt::format("git check-ignore: {}", unicode::trim(done.err_text())));
  // Four fields per path, in the order given: source, line, pattern and path; no source means no
  // rule matched, and a matching "!" rule means the path is let in again.
  auto fields = system::text::split(done.out, '\0');
  for (size_t i = 0; i + 3 < fields.size() && i / 4 < paths.size(); i += 4)
    if (!fields[i].empty() && !fields[i + 2].starts_with('!')) out.insert(paths[i / 4]);
  return out;
}

// Writes the present state of `present` (their content, or their absence) and the absence of
// `gone` into the index.
Status take_into(Session& s, const stdfs::path& index, const std::vector<std::string>& present,
                 const std::vector<std::string>& gone) {
  // A path below a link, or where a folder now stands, is simply dropped, without looking at it;
  // first, so that a link or file now standing where a folder was can take the folder's place.
  if (!gone.empty()) TRY(run(s, {"update-index", "--force-remove", "-z", "--stdin"}, index, nul_list(gone)));
  if (!present.empty())
    TRY(run(s, {"update-index", "--add", "--remove", "--replace", "-z", "--stdin"}, index, nul_list(present),
            true));
  return {};
}

// A restore ref of its own for this restore: the message's name, or when a restore of the same
// message kept something already (an earlier try), that name with "-2", "-3", …
std::string free_restore_ref(Session& s, std::string_view thread, std::string_view message) {
  auto taken = refs_under(s, prefix(kRestores, thread));
  std::string name = restore_ref(thread, message);
  for (int n = 2; std::find(taken.begin(), taken.end(), name) != taken.end(); ++n)
    name = fmt::format("{}-{}", restore_ref(thread, message), n);
  return name;
}

std::string refusal(const stdfs::path& root, std::string_view rel) {
  return fmt::format(
      "Restoring would remove {}, which this chat's turns did not write; move it away and restore again",
      utf8::make_valid((root / std::string(rel)).native()));
}

}  // namespace

Status restore(const stdfs::path& root, std::string_view thread, std::string_view message,
               const RestoreScope& scope) {
  Session s(root);
  TRY(s.locate());  // a repository whose work tree lies elsewhere is refused in its own words
  auto checkpoint = git(s, {"rev-parse", "--verify", "-q", ref_name(thread, message)});
  if (!checkpoint) return fail("This message has no checkpoint to restore");
  auto changed = TRY(turns_changed(s, thread, message, scope));
  if (changed.empty()) return {};

  // The checkpoint in an index of its own: it tells which paths the checkpoint holds, and the
  // present state of every path the restore replaces is written over it, so its tree is the
  // checkpoint with each replaced path as it was just before.
  TemporaryIndex index(TRY(temporary_index(s)));
  TRY(run(s, {"read-tree", *checkpoint}, index.path));
  auto modes = TRY(index_modes(s, index.path));

  // Sort the paths: those the checkpoint holds come back from it; the others were created since
  // and are deleted. Whatever stands in the way of a path coming back (a link or file where the
  // checkpoint has a folder, a folder where it has a file) must be the turns' own doing.
  std::vector<std::string> back, gone, created, in_way, emptied;
  for (const auto& path : changed) {
    auto mode = modes.find(path);
    At at = look(root, path);
    if (mode == modes.end()) {
      if (at.found == Found::Entry) created.push_back(path);
      continue;
    }
    if (mode->second == "160000") continue;  // a submodule is its own repository's business
    back.push_back(path);
    if (at.found == Found::Entry) continue;
    gone.push_back(path);
    if (at.found == Found::Blocked) {
      if (!changed.contains(at.blocker) || modes.contains(at.blocker)) return fail(refusal(root, at.blocker));
      if (std::find(in_way.begin(), in_way.end(), at.blocker) == in_way.end()) in_way.push_back(at.blocker);
    } else if (at.found == Found::Folder) {
      emptied.push_back(path);  // emptied last: folders are removed from the deepest up
      std::error_code ec;
      for (stdfs::recursive_directory_iterator it(root / path, ec), end; !ec && it != end; it.increment(ec)) {
        std::string rel = path + "/" + it->path().lexically_relative(root / path).native();
        if (it->symlink_status(ec).type() == stdfs::file_type::directory)
          emptied.push_back(rel);
        else if (!changed.contains(rel) || modes.contains(rel))
          return fail(refusal(root, rel));
        else
          in_way.push_back(rel);
      }
      if (ec) return fail(fmt::format("{}: {}", utf8::make_valid((root / path).native()), ec.message()));
    }
  }
  std::erase_if(created,
                [&](const auto& p) { return std::find(in_way.begin(), in_way.end(), p) != in_way.end(); });

  // Ignored files are never deleted, nor read into git: neither by the rules in force now nor by
  // those the checkpoint brings back (a turn that dropped a line of .gitignore makes the files it
  // hid look created).
  std::vector<std::string> asked = in_way;
  asked.insert(asked.end(), created.begin(), created.end());
  auto hidden = TRY(ignored(s, index.path, asked));
  for (const auto& path : in_way)
    if (hidden.contains(path)) return fail(refusal(root, path));
  std::erase_if(created, [&](const auto& p) { return hidden.contains(p); });

  std::optional<std::string> kept;
  auto keep = [&]() -> Status {
    auto written = TRY(run(s, {"write-tree"}, index.path, std::nullopt, true));
    std::string tree(unicode::trim(written.out_text()));
    if (!kept) {
      kept = free_restore_ref(s, thread, message);
      TRY(git(s, {"update-ref", *kept, tree, ""}));
      log_info(LOG_TARGET, "restoring checkpoint tree {} keeps what it replaces under {}", *checkpoint,
               *kept);
    } else {
      TRY(git(s, {"update-ref", *kept, tree}));
    }
    return {};
  };

  // First the paths that come back, so that the ignore rules are the checkpoint's before anything
  // is deleted as created.
  std::vector<std::string> present;
  for (const auto& path : back)
    if (std::find(gone.begin(), gone.end(), path) == gone.end()) present.push_back(path);
  present.insert(present.end(), in_way.begin(), in_way.end());
  TRY(take_into(s, index.path, present, gone));
  auto diff = TRY(run(s, {"diff-index", "--cached", "-z", "--relative", "--no-renames", "--name-status", *checkpoint},
                      index.path));
  std::string restored;
  bool replaced = !in_way.empty();
  for (auto& entry : name_status(diff.out)) {
    if (entry.status == "A") continue;  // a path in the way, deleted below
    replaced |= entry.status != "D";
    restored += entry.path;
    restored += '\0';
  }
  if (replaced) TRY(keep());
  for (const auto& path : in_way) TRY(delete_entry(root, path));
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) TRY(delete_entry(root, *it, true));
  if (!restored.empty())
    TRY(run(s, {"restore", "--source=" + *checkpoint, "--worktree", "--pathspec-from-file=-", "--pathspec-file-nul"},
            std::nullopt, restored, true));

  // Then the paths created since, that are still entries of their own and that no rule hides.
  std::erase_if(created, [&](const auto& p) { return look(root, p).found != Found::Entry; });
  hidden = TRY(ignored(s, index.path, created));
  std::erase_if(created, [&](const auto& p) { return hidden.contains(p); });
  if (created.empty()) return {};
  TRY(take_into(s, index.path, created, {}));
  TRY(keep());
  for (const auto& path : created) TRY(delete_entry(root, path));
  return {};
}

}  // namespace quorbelin::orchestration::changes::checkpoint

namespace quorbelin::json {
using orchestration::changes::checkpoint::TurnFile;

template <>
struct RecordInfo<TurnFile> {
  static constexpr std::string_view name = "TurnFile";
  static constexpr auto fields = std::make_tuple(required("path", &TurnFile::path),
                                                 required("additions", &TurnFile::additions),
                                                 required("deletions", &TurnFile::deletions),
                                                 required("state", &TurnFile::state));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::orchestration::changes::checkpoint::TurnFile);
