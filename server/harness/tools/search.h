// File search for the built-in agent: `glob` finds files by a path pattern, `grep` finds lines by a
// regular expression, both over the ignore-aware `walk` of a folder.
//
//   auto text = search::glob("src/**/*.cpp", root / "server", root);    // newest first, at most 200
//   auto hits = search::grep("TODO", root, "*.h", false, root);          // "path:line: text", at most 200
//   auto p = TRY(search::GlobPattern::compile("{a,b}/*.[ch]", false));   // a glob on its own
//
// Nothing here keeps state: the bridge runs several searches at once on its prefetch threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace quorbelin::harness::tools::search {

// A Unix glob compiled once: "*", "?", "[abc]", "[!a-z]", "{a,b}" (nested too), "**" as a whole
// path component for any number of folders, and "\" escapes. Matched case-sensitively against a
// whole "/"-separated path. With `star_crosses_slash` off, "*", "?" and classes stop at "/".
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern, bool star_crosses_slash);
  bool matches(std::string_view path) const;

 private:
  std::shared_ptr<const re2::RE2> regex_;
};

// Every regular file below `base`, depth-first, folders in the order the file system lists them.
// Left out: what the ignore files say (.gitignore inside a repository, .ignore, the repository's
// info/exclude, git's global excludes file, those of the folders above `base` too), entries named
// ".git" with all below them, links (never followed), special files, and whatever cannot be read.
// `visit` returns false to end the walk.
void walk(const std::filesystem::path& base, const std::function<bool(const std::filesystem::path&)>& visit);

// Files below `base` whose path relative to it matches `pattern` (or, for a pattern without "/",
// whose name does), newest first, named relative to `root`.
Result<std::string> glob(std::string_view pattern, const std::filesystem::path& base,
                         const std::filesystem::path& root);

// Lines matching `pattern` in `base` (a single file, or the files `walk` yields), optionally only
// in files whose relative path or name matches the glob `filter`.
Result<std::string> grep(std::string_view pattern, const std::filesystem::path& base,
                         const std::optional<std::string>& filter, bool case_insensitive,
                         const std::filesystem::path& root);

}  // namespace quorbelin::harness::tools::search
