// Which folders of a project the watcher watches: ignore-aware walks of the folder tree and the
// non-recursive watches placed on every folder they find.
//
//   auto global = global_excludes_file(root);      // once per watcher
//   watch_project(inotify, root, global);          // every folder the ignore rules leave in, and .git
//   auto files = dir_created(inotify, dir, global);  // a new folder: watched, with what it holds
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "watch/ignore.h"
#include "watch/inotify.h"

namespace quorbelin::watch {

struct WalkEntry {
  std::filesystem::path path;
  bool is_dir = false;
};

// A walk down from a start folder that yields the folder itself and every entry below it, hidden
// ones included, except what the ignore rules leave out: the .gitignore and .ignore files of the
// walked folders and of the folders above up to the work tree's top, its info/exclude and the
// global excludes file (git's rules only inside a work tree). Links are not followed; entries
// named ".git", "node_modules" or "target" are left out with everything below them; entries that
// cannot be read are skipped. Ignore files are read afresh by every walk.
class Walker {
 public:
  Walker(std::filesystem::path start, const std::optional<std::filesystem::path>& global_excludes);
  // Entries deeper than `depth` below the start are not visited (the start is depth 0).
  Walker& max_depth(size_t depth);
  void each(const std::function<void(const WalkEntry&)>& visit) const;
  // Whether the walk would yield `entry`, a direct entry of the start folder.
  bool yields(const std::filesystem::path& entry) const;

 private:
  bool left_out(const std::filesystem::path& path, std::string_view name, bool is_dir) const;
  std::filesystem::path start_;
  size_t max_depth_ = SIZE_MAX;
  Ignores ignores_;
};

Walker walker(const std::filesystem::path& start, const std::optional<std::filesystem::path>& global_excludes);

// Watches every folder a walk from `dir` yields, `dir` included; returns the other entries found
// (files, links). Watches that cannot be added are skipped.
std::vector<std::filesystem::path> watch_tree(Inotify& inotify, const std::filesystem::path& dir,
                                              const std::optional<std::filesystem::path>& global_excludes);

// The initial watches of a project: its tree, and the top level of its ".git" folder (HEAD, index).
void watch_project(Inotify& inotify, const std::filesystem::path& root,
                   const std::optional<std::filesystem::path>& global_excludes);

// A folder that just appeared: when a walk of its parent would yield it, watches its tree and
// returns the entries already inside it; otherwise (ignored) nothing is watched or returned.
std::vector<std::filesystem::path> dir_created(Inotify& inotify, const std::filesystem::path& dir,
                                               const std::optional<std::filesystem::path>& global_excludes);

}  // namespace quorbelin::watch
