// The records the working-tree view hands to the interface: one changed file, and the payload of
// the "project-changed" window event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"

namespace quorbelin::workspace {

// One changed file of a working tree, as git status and numstat report it.
struct FileChange {
  std::string path;      // for a rename or copy, the new path
  std::string status;    // "modified", "added", "deleted", "renamed" or "untracked"
  uint32_t additions = 0;  // for an untracked file: its line count
  uint32_t deletions = 0;
  bool staged = false;  // the index column is neither blank nor "?"
  // A hash of the file's bytes on disk, 0 when none were read (a deleted file, or one that is not a
  // regular file inside the project). Tells two edits with the same counts apart; never sent to
  // the interface.
  uint64_t content = 0;
  bool operator==(const FileChange&) const = default;
};

// What the interface learns after each batch of the project watcher. Absent values are written as
// null; every key is always present.
struct ProjectChanged {
  std::string project_id;
  std::vector<std::string> paths;  // relative, "/"-separated, ascending byte order
  std::optional<std::string> branch;
  std::optional<std::vector<FileChange>> changes;  // null when the changes could not be read
  bool operator==(const ProjectChanged&) const = default;
};

}  // namespace quorbelin::workspace

QUORBELIN_RECORD_DECL(quorbelin::workspace::FileChange);
QUORBELIN_RECORD_DECL(quorbelin::workspace::ProjectChanged);
