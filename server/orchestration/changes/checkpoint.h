// A thread's checkpoints in its project's repository: before each turn the working tree is written
// as a git tree and a private ref points at it, and at the turn's end a second ref points at the
// tree of the end. The two trees list and diff a turn's files and put a project back as it was
// before a message.
//
//   checkpoint::capture(root, thread, message);                       // before the agent starts
//   auto trees = checkpoint::record_end(root, thread, message, replies);  // at the turn's end
//   auto files = TRY(checkpoint::turn_files(root, *trees, {"src/a.rs"}));
//   TRY(checkpoint::restore(root, thread, message));
//
// Refs: "refs/quorbelin/checkpoints/<thread>/<message>" (the tree before the turn the message
// started), "refs/quorbelin/turn-ends/<thread>/<reply>" (the tree at the end of the reply's turn)
// and "refs/quorbelin/restores/<thread>/<message>" (the tree a restore replaced, so that nothing a
// restore throws away is left to garbage collection). No commit is made; HEAD, branches, the
// repository's own index and its configuration never change: a snapshot is built in a temporary
// index "quorbelin-index-<uuid>" beside the repository's own, removed right after. Every git call
// goes through one workspace::git::Session per operation, so no program that the repository's
// configuration or a submodule's names (hooks, fsmonitor, filter drivers, external diffs, textconv)
// ever runs, and a repository whose work tree does not hold the project is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/result.h"
#include "system/process.h"
#include "threads/messages.h"
#include "workspace/git.h"

namespace quorbelin::orchestration::changes::checkpoint {

using threads::messages::TurnTrees;

// ---- the runner ----------------------------------------------------------------------------------

// Runs git once in the session's folder with the temporary index and standard input when given;
// the finished process, or "Failed to run git: {}", or "git {args}: {standard error trimmed}" for a
// failure status. `files`: whether the call touches work-tree files (see workspace::git::CallOptions).
Result<system::process::Output> run(workspace::git::Session& git, const std::vector<std::string>& args,
                                    const std::optional<std::filesystem::path>& index = std::nullopt,
                                    const std::optional<std::string>& input = std::nullopt, bool files = false);

// run() without index or input, its standard output as trimmed text.
Result<std::string> git(workspace::git::Session& git, const std::vector<std::string>& args);

// ---- snapshots and refs ----------------------------------------------------------------------------

// The id of a tree holding the repository's whole working tree as "add -A" sees it (tracked files
// and the untracked ones no ignore rule excludes).
Result<std::string> snapshot(workspace::git::Session& git);

// "refs/quorbelin/checkpoints/<thread>/<message>".
std::string ref_name(std::string_view thread, std::string_view message);
// "refs/quorbelin/turn-ends/<thread>/<reply>".
std::string turn_end_ref(std::string_view thread, std::string_view reply);
// "refs/quorbelin/restores/<thread>/<message>".
std::string restore_ref(std::string_view thread, std::string_view message);

// Takes the checkpoint of `message`. Outside a repository (or without git) it returns after one git
// call and leaves no trace; any later failure is logged as a warning, never returned.
void capture(const std::filesystem::path& root, std::string_view thread, std::string_view message);

// Snapshots the turn's end for each reply of `replies` when `message` has a checkpoint; the two
// trees, or none (no checkpoint: silently; a failed snapshot: with a warning).
std::optional<TurnTrees> record_end(const std::filesystem::path& root, std::string_view thread,
                                    std::string_view message, const std::vector<std::string>& replies);

// The message ids of the thread's checkpoint refs, sorted by ref name; empty when git fails.
std::vector<std::string> list(const std::filesystem::path& root, std::string_view thread);

// Deletes the checkpoint and turn-end refs of the given messages, or, with none given, every
// checkpoint, turn-end and restore ref of the thread. Failures are ignored.
void remove(const std::filesystem::path& root, std::string_view thread,
            const std::optional<std::vector<std::string>>& messages = std::nullopt);

// ---- a turn's files ------------------------------------------------------------------------------

// What has become of a turn's change to one file.
enum class TurnFileState {
  Uncommitted,  // the file's content matches neither the tree before the turn nor HEAD
  Committed,    // it is the content committed in HEAD
  Reverted,     // it is again the content before the turn
  Deleted,      // the turn changed it, and it was deleted by the turn or is no longer a file
  Unchanged,    // the turn did not change it
};

struct TurnFile {
  std::string path;  // as the caller gave it, relative to the project folder
  uint32_t additions = 0;
  uint32_t deletions = 0;
  TurnFileState state = TurnFileState::Unchanged;
  bool operator==(const TurnFile&) const = default;
};

// The NUL-separated fields of "diff-tree -r -z --relative --no-renames <mode>" between the turn's
// trees, limited to `paths` (every path when empty).
Result<std::vector<std::string>> turn_diff_fields(workspace::git::Session& git, const TurnTrees& turn,
                                                  std::string_view mode, const std::vector<std::string>& paths);

// One TurnFile per given path, in the given order. Five git processes whatever the number of paths
// (and the session's lookups: the repository, and the filter drivers for the content hashes).
Result<std::vector<TurnFile>> turn_files(const std::filesystem::path& root, const TurnTrees& turn,
                                         const std::vector<std::string>& paths);

// The unified diff of one path between the turn's trees, trimmed; empty when the turn did not
// change it.
Result<std::string> turn_file_diff(const std::filesystem::path& root, const TurnTrees& turn, std::string_view path);

// ---- parsing git's lists ------------------------------------------------------------------------

// "diff-tree -z --name-status" pieces walked in pairs (status, path); a final odd piece is dropped.
struct NameStatus {
  std::string status;
  std::string path;  // raw bytes as git wrote them
  bool operator==(const NameStatus&) const = default;
};
std::vector<NameStatus> name_status(std::string_view output);

// One "diff-tree -z --numstat" record: "added\tdeleted\tpath"; none without two TABs. A count that
// is not an unsigned 32-bit decimal ("-" for a binary file) is 0.
struct NumStat {
  std::string path;
  uint32_t additions = 0;
  uint32_t deletions = 0;
  bool operator==(const NumStat&) const = default;
};
std::optional<NumStat> numstat_record(std::string_view piece);

// ---- restore ------------------------------------------------------------------------------------

// The turns a restore takes back, as the thread recorded them.
struct RestoreScope {
  // The trees each turn since the checkpoint was recorded with.
  std::vector<TurnTrees> turns;
  // The person's messages since the checkpoint whose turn ended without recorded trees (the
  // engine stopped mid-turn, or the reply predates them): such a turn counts from the message's
  // checkpoint until now.
  std::vector<std::string> unrecorded;
};

// Puts back, as they were at `message`'s checkpoint, the paths that the turns of `scope` changed,
// and only those: what the person or another chat changed elsewhere stays. A path the checkpoint
// holds is restored from it ("git restore", work tree only); one it does not hold is deleted,
// unless an ignore rule (now, or once the checkpoint's rules are back) hides it: ignored files are
// never deleted, and never read into git. Everything a restore overwrites or deletes is kept first
// under a restore ref ("refs/quorbelin/restores/<thread>/<message>", "-2", "-3", … for a later
// restore of the same message): the checkpoint's tree with each replaced path as it was just
// before, so `git restore --source=<ref> --worktree -- <path>` puts a path back. A path that cannot
// come back without removing something the turns did not write is refused before anything changes.
// Files outside the project folder are never touched.
Status restore(const std::filesystem::path& root, std::string_view thread, std::string_view message,
               const RestoreScope& scope);

}  // namespace quorbelin::orchestration::changes::checkpoint

namespace quorbelin::json {
template <>
struct EnumInfo<orchestration::changes::checkpoint::TurnFileState> {
  using E = orchestration::changes::checkpoint::TurnFileState;
  static constexpr std::array<EnumName<E>, 5> names{{{E::Uncommitted, "uncommitted", "Uncommitted"},
                                                     {E::Committed, "committed", "Committed"},
                                                     {E::Reverted, "reverted", "Reverted"},
                                                     {E::Deleted, "deleted", "Deleted"},
                                                     {E::Unchanged, "unchanged", "Unchanged"}}};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::orchestration::changes::checkpoint::TurnFile);
