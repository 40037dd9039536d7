// The engine's view of a project's git working tree, through the host's git program.
//
//   auto changes = TRY(git::git_changes(root));        // changed files with line counts, by path
//   auto diff = TRY(git::git_file_diff(root, "src/a.rs"));
//   TRY(git::revert_file(root, "app/[id]/page.tsx"));   // that one file, never a pattern
//
// No git library is linked: every operation of the engine runs git as a child process through the
// runner below (a Session, or its one-call forms) and reads its machine-readable output. Every
// call blocks; callers run it on a worker thread. The root is the project folder (the top folder of
// its repository, or a folder below it); every path given or reported is relative to it, and a
// report names only files inside it. Paths given to git are first confined to the project and are
// always literal pathspecs, and git runs with core.fsmonitor, hooks, submodule recursion and every
// configured filter driver (the submodules' too) switched off and diffs without external diff or
// textconv programs, so neither the repository's configuration nor a submodule's can make the
// view run programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "system/process.h"
#include "workspace/types.h"

namespace quorbelin::workspace::git {

// ---- the runner --------------------------------------------------------------------------------

// How one git call runs, beyond its arguments.
struct CallOptions {
  // Written to git's standard input while both outputs are read. Default: the null device.
  std::optional<std::string> input;
  // The index file git works on (GIT_INDEX_FILE). Default: the repository's own.
  std::optional<std::filesystem::path> index;
  // The call reads or writes work-tree files (add, status, hash-object, restore, a diff against
  // the work tree), so the filter drivers the configuration names are looked up and switched off
  // first. Plumbing over objects and refs alone runs no filter and needs no lookup. Default: true.
  bool files = true;
};

// A series of git calls in one folder. The first call finds the repository holding the folder
// ("rev-parse --absolute-git-dir --git-common-dir --show-toplevel"); every call then names that git
// folder and work tree on its command line (--git-dir, --work-tree), so neither a core.worktree
// setting nor a ".git" file can move it elsewhere, and a repository whose work tree is neither the
// folder nor a folder above it is refused (kForeignWorkTree, with the work tree's path) before any
// call runs. Outside a repository the calls run unpinned and fail as git fails there.
//
// Each call runs with the host environment (host::host_command), GIT_OPTIONAL_LOCKS=0 (read-only
// commands never take or rewrite the index, so they do not contend with the agents' own git
// commands), and before its arguments the options "--literal-pathspecs -c core.fsmonitor=false
// -c core.hooksPath=/dev/null -c submodule.recurse=false -c diff.submodule=short"; a call that
// touches work-tree files also gets, for each filter driver that the configuration of the
// repository or of any submodule checked out in it names, an empty clean, smudge and process
// command. Git hands these settings on to the git it starts inside a submodule (status and add look
// into checked-out submodules), so no submodule's configuration runs a program either. The drivers
// are looked up at most once per session, at the first call that needs them. Not shared between
// threads.
class Session {
 public:
  explicit Session(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // Finds the repository (once): the refusal sentence when its work tree does not hold the
  // folder; success outside a repository or without git (the calls then fail as git does).
  Status locate();
  // Whether the folder lies in a repository the calls may use. Locates first.
  bool repository() { return locate() && place_.has_value(); }
  // The folder's path below the top of its work tree, "/"-terminated; "" at the top or outside a
  // repository. Locates first.
  std::string prefix();
  // The repository's git folder (absolute), where its own index and the files only this work tree
  // uses lie; none outside a repository. Locates first.
  std::optional<std::filesystem::path> git_dir();

  // The finished process (status, both outputs as bytes), or the error of starting it
  // (StartError::not_found() when there is no git program). When git can read no configuration,
  // the outcome of the driver lookup is returned; a refused repository gives a StartError of
  // EXDEV carrying the refusal sentence.
  using Outcome = std::expected<system::process::Output, system::process::StartError>;
  Outcome output(const std::vector<std::string>& args, const CallOptions& options = {});
  // Two calls that do not depend on each other, run at the same time, each with the outcome
  // output() gives it alone.
  std::pair<Outcome, Outcome> outputs(const std::vector<std::string>& first, const std::vector<std::string>& second,
                                      const CallOptions& options = {});
  // output() with a start failure worded "Failed to run git: {}" (a refusal as its sentence
  // alone); the exit status is left to the caller.
  Result<system::process::Output> raw(const std::vector<std::string>& args, const CallOptions& options = {});
  // raw() with the exit status judged: the finished process on success, otherwise
  // "git {args joined by blanks}: {standard error trimmed}".
  Result<system::process::Output> checked(const std::vector<std::string>& args, const CallOptions& options = {});
  // checked() with standard output as text (invalid UTF-8 replaced, not trimmed).
  Result<std::string> text(const std::vector<std::string>& args, const CallOptions& options = {});

  // Points the ref `name` ("refs/…") at the object `id`, as "update-ref <name> <id>" does. Where
  // the repository keeps its refs as files, the ref's file is written directly, under git's own
  // lock file and through no link, so no git process starts; a ref written so gets no reflog
  // entry. Anywhere else (refs kept in a table, a name or id of another form, a link or a lock in
  // the way), git writes it and reports its failure as checked() does.
  Status set_ref(const std::string& name, const std::string& id);

 private:
  // Where the calls run: the repository's git folder and work tree, and the folder's prefix in it.
  struct Place {
    std::string git_dir;
    std::string common_dir;  // where the refs shared by every work tree lie
    std::string work_tree;
    std::string prefix;
  };
  // The command of a call, the repository located and the drivers looked up first; the outcome
  // output() gives when it cannot be built.
  std::expected<system::process::Command, Outcome> command_for(const std::vector<std::string>& args,
                                                               const CallOptions& options);

  std::filesystem::path root_;
  bool located_ = false;
  std::optional<Place> place_;         // none outside a repository
  std::optional<std::string> refusal_;  // the sentence of a refused repository
  std::optional<std::vector<std::string>> drivers_;
};

// The start of the sentence refusing a repository whose work tree lies elsewhere; the work tree's
// path and the rest of the sentence follow.
inline constexpr std::string_view kForeignWorkTree = "The git repository of this project has its work tree at ";

// Makes `folder` a new repository on branch main. Never looks for a repository around it.
Status init_repository(const std::filesystem::path& folder);

// One-call sessions: output(), raw() and text() of a fresh Session in `root`.
std::expected<system::process::Output, system::process::StartError> git_output(
    const std::filesystem::path& root, const std::vector<std::string>& args,
    const std::optional<std::string>& input = std::nullopt);
Result<system::process::Output> git_raw(const std::filesystem::path& root, const std::vector<std::string>& args,
                                        const std::optional<std::string>& input = std::nullopt);
Result<std::string> git(const std::filesystem::path& root, const std::vector<std::string>& args,
                        const std::optional<std::string>& input = std::nullopt);

// ---- the working-tree view ---------------------------------------------------------------------

// The current branch ("HEAD" on a detached head); nullopt when git fails or prints nothing (not a
// repository, no commit yet, no git).
std::optional<std::string> git_branch(const std::filesystem::path& root);

// The changed files below the project folder, named relative to it, in ascending byte order of
// path. A folder outside any repository gives an empty list; a machine without git gives "git is
// not installed". Tracked files carry numstat counts (staged and unstaged summed before the first
// commit; "-" counts as 0); untracked files carry their line count; every file present carries the
// hash of its content. Counts and hashes are cached per file identity, size and times for the life
// of the process. Only regular files inside the project are read: a FIFO, a device or a link
// leading out counts 0 and has no hash.
Result<std::vector<FileChange>> git_changes(const std::filesystem::path& root);

// The unified diff of one file: against HEAD, against the empty index and work tree before the
// first commit, or against /dev/null for an untracked file. A path outside the project is refused.
Result<std::string> git_file_diff(const std::filesystem::path& root, std::string_view path);

// Throws away the changes of one file: a committed file returns to HEAD in index and work tree; a
// file added since HEAD leaves the index and the disk; an untracked file (or link) is deleted.
// Folders are never removed.
Status revert_file(const std::filesystem::path& root, std::string_view path);

// Stages one file ("git add").
Status accept_file(const std::filesystem::path& root, std::string_view path);

// Tracked files and the untracked files no ignore rule excludes, at most 5000, in git's order; an
// empty list outside a repository or without git.
Result<std::vector<std::string>> list_files(const std::filesystem::path& root);

}  // namespace quorbelin::workspace::git
