/*
 * Walks a folder tree without the entries that ignore rules or fixed names exclude, and uses the
 * walk to place one inotify watch per folder. `watch_project` sets up the whole tree, and
 * `dir_created` extends it when a folder appears later, after asking the parent's rules whether
 * that folder belongs.
 */
#include "watch/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>
#include <utility>

namespace quorbelin::watch {
namespace stdfs = std::filesystem;

namespace {

bool pruned(std::string_view name) { return name == ".git" || name == "node_modules" || name == "target"; }

// Inside a work tree the rules start at its top, not at `start`, so files in the folders between
// them count too.
Ignores rules_for(const stdfs::path& start, const std::optional<stdfs::path>& global_excludes) {
  if (auto top = work_tree_of(start)) return Ignores::for_work_tree(*top, global_excludes, /*dot_ignore=*/true);
  return Ignores::dot_ignore_only("/");
}

}  // namespace

// `start_` must be declared before `ignores_`, whose rules are built from it once the parameter
// has been moved away.
Walker::Walker(stdfs::path start, const std::optional<stdfs::path>& global_excludes)
    : start_(std::move(start)), ignores_(rules_for(start_, global_excludes)) {}

Walker& Walker::max_depth(size_t depth) {
  max_depth_ = depth;
  return *this;
}

// Looking at the path alone is enough during a walk, since `each` never enters a folder that was
// left out.
bool Walker::left_out(const stdfs::path& path, std::string_view name, bool is_dir) const {
  return pruned(name) || ignores_.match(path, is_dir) == Match::Ignore;
}

// The start is visited without any rule check. It has depth 0, so a limit of 1 yields its direct
// entries and opens none of them.
void Walker::each(const std::function<void(const WalkEntry&)>& visit) const {
  struct stat st {};
  if (::lstat(start_.c_str(), &st) != 0) return;
  visit({start_, S_ISDIR(st.st_mode)});
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<std::pair<stdfs::path, size_t>> pending{{start_, 0}};
  while (!pending.empty()) {
    auto [dir, depth] = std::move(pending.back());
    pending.pop_back();
    if (depth >= max_depth_) continue;
    DIR* stream = ::opendir(dir.c_str());
    if (!stream) continue;
    while (dirent* e = ::readdir(stream)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      stdfs::path path = dir / e->d_name;
      // A symbolic link counts as a non-folder and is never followed, so links can't lead the walk
      // in circles.
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0) continue;
        is_dir = S_ISDIR(entry.st_mode);
      }
      if (left_out(path, name, is_dir)) continue;
      // The visitor sees a folder before it is opened. A watch added there is in place before the
      // listing, so an entry created in between isn't missed, though it may turn up twice.
      visit({path, is_dir});
      if (is_dir) pending.emplace_back(std::move(path), depth + 1);
    }
    ::closedir(stream);
  }
}

bool Walker::yields(const stdfs::path& entry) const {
  struct stat st {};
  if (entry.parent_path() != start_ || ::lstat(entry.c_str(), &st) != 0 || max_depth_ == 0) return false;
  return !left_out(entry, entry.filename().native(), S_ISDIR(st.st_mode));
}

Walker walker(const stdfs::path& start, const std::optional<stdfs::path>& global_excludes) {
  return Walker(start, global_excludes);
}

std::vector<stdfs::path> watch_tree(Inotify& inotify, const stdfs::path& dir,
                                    const std::optional<stdfs::path>& global_excludes) {
  std::vector<stdfs::path> files;
  walker(dir, global_excludes).each([&](const WalkEntry& entry) {
    if (entry.is_dir)
      (void)inotify.add_watch(entry.path);  // a folder that vanished or the watch limit: left unwatched
    else
      files.push_back(entry.path);
  });
  return files;
}

// The walk prunes .git, so its direct entries get a watch here. Where .git is a file, none is
// added.
void watch_project(Inotify& inotify, const stdfs::path& root, const std::optional<stdfs::path>& global_excludes) {
  watch_tree(inotify, root, global_excludes);
  struct stat st {};
  if (::stat((root / ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)inotify.add_watch(root / ".git");
}

std::vector<stdfs::path> dir_created(Inotify& inotify, const stdfs::path& dir,
                                     const std::optional<stdfs::path>& global_excludes) {
  if (!dir.has_relative_path()) return {};
  // `watch_tree` would accept `dir` unchecked as its start, so the parent's walker judges it
  // first: a new node_modules gets no watch and returns no files.
  if (!walker(dir.parent_path(), global_excludes).max_depth(1).yields(dir)) return {};
  return watch_tree(inotify, dir, global_excludes);
}

}  // namespace quorbelin::watch
