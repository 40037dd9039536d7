// Plain file-system operations on project folders: checking a folder before it becomes a project,
// creating a new project folder with a fresh repository, resolving a path without letting it leave
// the project, reading a file for display and telling which paths are gone.
//
//   auto project = TRY(workspace::fs::make_project("/home/me/src/app"));
//   auto file = TRY(workspace::fs::resolve_inside(root, "src/main.rs"));   // links followed, confined
//   auto text = TRY(workspace::fs::read_file(root, "README.md"));          // at most 2 MB, no binaries
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "projects/types.h"

namespace quorbelin::workspace::fs {

// The largest file read_file hands out.
inline constexpr size_t kMaxReadBytes = 2'097'152;

// The error text of a path that leads out of its project.
inline constexpr std::string_view kOutsideProject = "Path is outside the project";

// A new project (fresh UUID) for an existing folder: path is the folder with every link resolved,
// name its last component. Fails with "Cannot open {folder}: {error}" or "{folder} is not a folder".
// Changes nothing on disk.
Result<projects::Project> make_project(const std::filesystem::path& folder);

// Creates `parent`/`name` (name trimmed; it must be a single folder name), or takes it when it is an
// empty folder, runs "git init -b main" there and returns make_project of it. A folder that
// already holds anything (hidden entries count) or a file in its place is refused with
// "{target} already exists and is not empty". A folder created before a failure stays.
Result<projects::Project> create_project_dir(const std::filesystem::path& parent, std::string_view name);

// The absolute, fully resolved path of an existing entry inside `root`. Fails with the operating
// system's text when the root cannot be resolved, "{path}: {error}" when the path cannot (it does
// not exist), and "Path is outside the project" when it resolves outside the root (through "..",
// an absolute path or a link).
Result<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view path);

// The text of a regular file inside the project (invalid UTF-8 replaced). Fails with
// "{path} is not a file", "File is larger than 2 MB" (above kMaxReadBytes) or "Binary file" (a
// NUL byte anywhere).
Result<std::string> read_file(const std::filesystem::path& root, std::string_view path);

// Makes `path` safe to hand to git for `root`: a relative path naming something below the root (no
// "..", not absolute, not the root itself) whose deepest existing folder above it, with links
// followed, lies inside the root (the last component itself may be a link: git never follows it). Fails with "Path is outside the project" (or the operating system's text when
// the root cannot be resolved). Unlike resolve_inside the path need not exist (a deleted file).
Status confine(const std::filesystem::path& root, std::string_view path);

// The path with every link resolved (realpath), or the errno of the failure.
std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path);

// True when `path` is `root` or lies below it, compared component by component.
bool within(const std::filesystem::path& path, const std::filesystem::path& root);

// The paths, in the given order with duplicates kept, that have no directory entry under `root` (a
// dangling link is not missing). A path that confine refuses (absolute, climbing out with "..",
// or through a link leading out) is reported missing, whatever lies there.
std::vector<std::string> missing_files(const std::filesystem::path& root, const std::vector<std::string>& paths);

}  // namespace quorbelin::workspace::fs
