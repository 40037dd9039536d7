// Ignore rules as git reads them from .gitignore files, .git/info/exclude and the global excludes
// file, for the project watcher's filter and its directory walks.
//
//   IgnoreRules rules(root, "build/\n!build/keep\n");          // one file's rules, below `root`
//   Ignores git = Ignores::for_work_tree(root, global_file);    // every file git would read
//   if (git.ignored(root / "build/x.o", false)) ...            // the path or a folder above it
//
// Patterns follow gitignore(5): "#" comments, "!" negation, trailing "/" for folders only, a "/" at
// the start or in the middle anchors the pattern to its file's folder, "*", "?", "[...]" never match
// "/", "**" spans folders in "**/x", "x/**" and "x/**/y", and "\" escapes the next character. The
// last matching rule of a file wins; a deeper folder's files win over shallower ones, which win over
// info/exclude, which wins over the global file. Nothing below an ignored folder can be taken back.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorbelin::watch {

enum class Match { None, Ignore, Allow };

// The rules of one ignore file, applying to the paths below its folder `base`.
class IgnoreRules {
 public:
  IgnoreRules() = default;
  IgnoreRules(std::filesystem::path base, std::string_view text);
  // The rules of `file`; none when it cannot be read.
  static IgnoreRules read(std::filesystem::path base, const std::filesystem::path& file);

  // What the last rule matching the absolute `path` says; None when none matches or the path is
  // not below the base.
  Match match(const std::filesystem::path& path, bool is_dir) const;
  Match match(std::string_view path, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::string pattern;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole path below the base, not the last name
  };
  std::filesystem::path base_;
  std::vector<Rule> rules_;
};

// Whether a pattern of an ignore file matches a "/"-separated text the way git's wildmatch does
// with path names ("*" and "?" stop at "/", "**" spans folders). Exposed for tests.
bool wildmatch(std::string_view pattern, std::string_view text);

// A stack of ignore files for one folder tree.
class Ignores {
  struct Folder;

 public:
  // Exactly these files, the first one winning over the later ones, for paths below `top`.
  static Ignores fixed(std::filesystem::path top, std::vector<IgnoreRules> files);
  // What git reads inside the work tree at `top`: the .gitignore file of every folder from `top`
  // down (read when first needed), then info/exclude of its repository, then `global_excludes`.
  // With `dot_ignore`, each folder's ".ignore" file wins over its ".gitignore".
  static Ignores for_work_tree(std::filesystem::path top, const std::optional<std::filesystem::path>& global_excludes,
                               bool dot_ignore = false);
  // Only the ".ignore" files of every folder from `top` down (no git rules outside a repository).
  static Ignores dot_ignore_only(std::filesystem::path top);

  // The decision of the most important file with a matching rule, for the path alone.
  Match match(const std::filesystem::path& path, bool is_dir) const;
  Match match(std::string_view path, bool is_dir) const;

  // The folder files that decide for the entries of the folder `dir`, looked up once for all of
  // them: a walk asks for every entry of a folder in turn, and finding the same files again for
  // each entry costs more than matching it. Valid as long as this Ignores lives.
  class InFolder {
   public:
    // The same decision as match() for `path`, an entry of the folder.
    Match match(std::string_view path, bool is_dir) const;

   private:
    friend class Ignores;
    const Ignores* ignores_ = nullptr;
    std::vector<const Folder*> folders_;  // the folder's own first, up to the top
  };
  InFolder in_folder(std::string_view dir) const;
  // The path, or a folder between `top` and it, is ignored.
  bool ignored(const std::filesystem::path& path, bool is_dir) const;

 private:
  struct Folder {
    IgnoreRules dot_ignore;
    IgnoreRules gitignore;
    // The folder's own decision: its ".ignore" wins over its ".gitignore".
    Match match(std::string_view path, bool is_dir) const;
  };
  const Folder& folder(std::string_view dir) const;
  // The decision of the files after the folders' own.
  Match match_fixed(std::string_view path, bool is_dir) const;

  std::filesystem::path top_;
  bool nested_gitignore_ = false;
  bool nested_dot_ignore_ = false;
  std::vector<IgnoreRules> fixed_;  // after the folders' files, most important first
  // Folder files read so far; shared so copies of an Ignores share what they read.
  struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<Folder>> folders;
  };
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

// The info/exclude file of the repository whose work tree is `top` (in ".git", or for a linked work
// tree or submodule where its ".git" file points); nullopt when `top` holds no ".git".
std::optional<std::filesystem::path> exclude_file_of(const std::filesystem::path& top);

// The nearest folder from `dir` upwards that holds a ".git" entry.
std::optional<std::filesystem::path> work_tree_of(const std::filesystem::path& dir);

// The global excludes file git would read in `dir`: core.excludesFile, else
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore. Runs git twice: to find the repository,
// then to read the setting.
std::optional<std::filesystem::path> global_excludes_file(const std::filesystem::path& dir);

}  // namespace quorbelin::watch
