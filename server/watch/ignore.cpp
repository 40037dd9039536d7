/*
 * Decides whether a path is ignored, by the rules of gitignore files. IgnoreRules parses one file
 * and lets its last matching rule decide; Ignores asks the files of the path's own folder first,
 * then each parent's up to the top, then the fixed files, and stops at the first that decides.
 * Folder files are read on first use and kept in a cache behind a mutex. match() judges one path
 * by itself, while ignored() also judges the folders above it. The functions at the end find the
 * work tree and git's own exclude files.
 */
#include "watch/ignore.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/unicode.h"
#include "system/fs.h"
#include "workspace/git.h"

namespace quorbelin::watch {
namespace stdfs = std::filesystem;

namespace {

// `path` relative to `base` ("a/b"), when it lies strictly below it. Both are normalised absolute
// paths as the watcher builds them (no "." or "..", no trailing "/").
std::optional<std::string_view> below(std::string_view path, std::string_view base) {
  // The root ends in its own slash, so the general test below, which expects a slash after `base`,
  // does not fit it.
  if (base == "/") return path.size() > 1 ? std::optional(path.substr(1)) : std::nullopt;
  // The length test comes first so that the index is in range and the remainder is not empty. The
  // slash test keeps "/a/bc" from counting as below "/a/b".
  if (path.size() <= base.size() + 1 || !path.starts_with(base) || path[base.size()] != '/') return std::nullopt;
  return path.substr(base.size() + 1);
}

bool is_dir_or_same(std::string_view path, std::string_view base) { return path == base || below(path, base); }

std::optional<std::string> read_text(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The <cctype> functions are undefined for negative values, hence the unsigned character. An
// unknown class name matches nothing but does not end the expression.
bool class_matches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// Matches a bracket expression starting at p[pi] == '[' against `c`; advances pi past its "]".
// nullopt for an unterminated expression, which matches nothing.
std::optional<bool> bracket(std::string_view p, size_t& pi, unsigned char c) {
  ++pi;
  bool negated = pi < p.size() && (p[pi] == '!' || p[pi] == '^');
  if (negated) ++pi;
  bool matched = false;
  // A "]" in first place is an ordinary character, so "[]a]" matches "]" or "a". The loop runs on
  // after a hit because `pi` must still get past the closing bracket.
  for (bool first = true;; first = false) {
    if (pi >= p.size()) return std::nullopt;
    char pc = p[pi];
    if (pc == ']' && !first) break;
    if (pc == '[' && pi + 1 < p.size() && p[pi + 1] == ':') {
      size_t end = p.find(":]", pi + 2);
      if (end == std::string_view::npos) return std::nullopt;
      matched |= class_matches(p.substr(pi + 2, end - pi - 2), c);
      pi = end + 2;
      continue;
    }
    if (pc == '\\') {
      if (++pi >= p.size()) return std::nullopt;
      pc = p[pi];
    }
    // A "-" just before the closing "]" is no range: "[a-]" matches "a" and "-".
    if (pi + 2 < p.size() && p[pi + 1] == '-' && p[pi + 2] != ']') {
      size_t hi_at = pi + 2;
      if (p[hi_at] == '\\' && ++hi_at >= p.size()) return std::nullopt;
      auto lo = static_cast<unsigned char>(pc), hi = static_cast<unsigned char>(p[hi_at]);
      matched |= lo <= c && c <= hi;
      pi = hi_at + 1;
      continue;
    }
    matched |= static_cast<unsigned char>(pc) == c;
    ++pi;
  }
  ++pi;
  return matched != negated;
}

}  // namespace

// True only when the pattern covers all of `t`. Both are walked in step until a star, where the
// rest of the pattern is tried recursively at each place the star could end. "?" and brackets
// refuse "/", as a single star does.
bool wildmatch(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0;
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      size_t first = pi;
      while (pi < p.size() && p[pi] == '*') ++pi;
      // Two stars cross folders only as a whole path component; in "a**" they act like one star.
      bool alone = (first == 0 || p[first - 1] == '/') && (pi == p.size() || p[pi] == '/');
      if (pi - first >= 2 && alone) {
        if (pi == p.size()) return true;  // "x/**": everything below
        std::string_view rest = p.substr(pi + 1);  // "**/": no folder or any number of them
        for (size_t s = ti;;) {
          if (wildmatch(rest, t.substr(s))) return true;
          size_t slash = t.find('/', s);
          if (slash == std::string_view::npos) return false;
          s = slash + 1;
        }
      }
      std::string_view rest = p.substr(pi);
      if (rest.empty()) return t.find('/', ti) == std::string_view::npos;
      // `s` may reach the end of `t`, so the star can take everything that is left.
      for (size_t s = ti; s <= t.size(); ++s) {
        if (wildmatch(rest, t.substr(s))) return true;
        if (s < t.size() && t[s] == '/') return false;
      }
      return false;
    }
    if (ti >= t.size()) return false;
    auto tc = static_cast<unsigned char>(t[ti]);
    if (c == '?') {
      if (tc == '/') return false;
    } else if (c == '[') {
      if (tc == '/') return false;
      auto ok = bracket(p, pi, tc);
      if (!ok || !*ok) return false;
      ++ti;
      // bracket() has already moved `pi` past the "]", so the shared step at the bottom of the
      // loop must be skipped.
      continue;
    } else {
      if (c == '\\') {
        if (++pi >= p.size()) return false;  // a trailing backslash matches nothing
        c = p[pi];
      }
      if (static_cast<unsigned char>(c) != tc) return false;
    }
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

// ---- IgnoreRules ---------------------------------------------------------------------------------

IgnoreRules::IgnoreRules(stdfs::path base, std::string_view text) : base_(std::move(base)) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    Rule rule;
    if (line.front() == '!') {
      rule.negate = true;
      line.remove_prefix(1);
    }
    // Trailing blanks go unless a backslash keeps them.
    size_t keep = 0;
    // `keep` is the length up to the last character that stays. For "a", a backslash and two
    // spaces it ends at 3: the escaped space is kept and the second goes. Tabs are not trimmed.
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        keep = ++i + 1;
      } else if (line[i] != ' ') {
        keep = i + 1;
      }
    }
    line = line.substr(0, keep);
    // The closing slash is taken off before the search for a slash, so "build/" still matches a
    // folder of that name at any depth.
    if (line.ends_with('/')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // Tested before the leading slash goes, since "/build" is tied to the base by that slash
    // alone. The stored pattern is then "build", matched against the whole relative path.
    rule.anchored = line.find('/') != std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    rule.pattern = std::string(line);
    rules_.push_back(std::move(rule));
  }
}

// A file that cannot be opened gives an object without rules, so callers need not check that it
// exists.
IgnoreRules IgnoreRules::read(stdfs::path base, const stdfs::path& file) {
  auto text = read_text(file);
  return text ? IgnoreRules(std::move(base), *text) : IgnoreRules(std::move(base), "");
}

Match IgnoreRules::match(const stdfs::path& path, bool is_dir) const { return match(std::string_view(path.native()), is_dir); }

Match IgnoreRules::match(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return Match::None;
  auto rel = below(path, base_.native());
  if (!rel) return Match::None;
  // Without a slash rfind() gives npos, and adding 1 wraps it to 0, which takes the whole relative
  // path as the name.
  std::string_view name = rel->substr(rel->rfind('/') + 1);
  // Read from the back because later rules override earlier ones: after "*.log", "!keep.log" makes
  // keep.log Allow.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (wildmatch(it->pattern, it->anchored ? *rel : name)) return it->negate ? Match::Allow : Match::Ignore;
  }
  return Match::None;
}

// ---- Ignores -------------------------------------------------------------------------------------

Ignores Ignores::fixed(stdfs::path top, std::vector<IgnoreRules> files) {
  Ignores out;
  out.top_ = std::move(top);
  out.fixed_ = std::move(files);
  return out;
}

Ignores Ignores::for_work_tree(stdfs::path top, const std::optional<stdfs::path>& global_excludes, bool dot_ignore) {
  Ignores out;
  // match_fixed() stops at the first file that decides, so this order puts the repository's
  // exclude file above the global one. `top` is still needed here and may be moved only
  // afterwards.
  if (auto exclude = exclude_file_of(top)) out.fixed_.push_back(IgnoreRules::read(top, *exclude));
  if (global_excludes) out.fixed_.push_back(IgnoreRules::read(top, *global_excludes));
  out.top_ = std::move(top);
  out.nested_gitignore_ = true;
  out.nested_dot_ignore_ = dot_ignore;
  return out;
}

Ignores Ignores::dot_ignore_only(stdfs::path top) {
  Ignores out;
  out.top_ = std::move(top);
  out.nested_dot_ignore_ = true;
  return out;
}

const Ignores::Folder& Ignores::folder(std::string_view dir) const {
  // Held while the files are read, so two threads asking for the same folder read it once. The
  // Folder sits behind a unique_ptr, so the returned reference stays good when other folders are
  // added.
  std::lock_guard lock(cache_->mutex);
  auto& slot = cache_->folders[std::string(dir)];
  if (!slot) {
    slot = std::make_unique<Folder>();
    stdfs::path folder(dir);
    if (nested_dot_ignore_) slot->dot_ignore = IgnoreRules::read(folder, folder / ".ignore");
    if (nested_gitignore_) slot->gitignore = IgnoreRules::read(folder, folder / ".gitignore");
  }
  return *slot;
}

namespace {

// Calls `each` with the folders whose files decide for `full`, from its own folder up to the top, as
// prefixes of its text: a walk over a large tree asks for every entry, and taking paths apart by
// their components costs more than the matching. `each` returns false to stop.
template <class Each>
void folders_of(std::string_view full, std::string_view top, Each each) {
  // For "/w/a/b" under "/w" this gives "/w/a", then "/w". A path that ends in a slash gives itself
  // without the slash first, which in_folder() relies on. The top itself gives nothing, as its
  // parent lies outside.
  for (size_t end = full.size();;) {
    size_t slash = full.rfind('/', end == 0 ? 0 : end - 1);
    if (slash == std::string_view::npos) break;
    while (slash > 0 && full[slash - 1] == '/') --slash;  // "a//b" is in "a"
    std::string_view dir = slash == 0 ? full.substr(0, 1) : full.substr(0, slash);
    if (!is_dir_or_same(dir, top)) break;
    if (!each(dir)) return;
    if (dir == top || slash == 0) break;
    end = slash;
  }
}

}  // namespace

Match Ignores::match(const stdfs::path& path, bool is_dir) const { return match(std::string_view(path.native()), is_dir); }

Match Ignores::match(std::string_view path, bool is_dir) const {
  Match found = Match::None;
  if (nested_gitignore_ || nested_dot_ignore_) {
    folders_of(path, top_.native(), [&](std::string_view dir) {
      found = folder(dir).match(path, is_dir);
      return found == Match::None;
    });
    if (found != Match::None) return found;
  }
  return match_fixed(path, is_dir);
}

// Within one folder .ignore outranks .gitignore, in both directions: an Allow from it also settles
// the matter.
Match Ignores::Folder::match(std::string_view path, bool is_dir) const {
  if (Match m = dot_ignore.match(path, is_dir); m != Match::None) return m;
  return gitignore.match(path, is_dir);
}

Match Ignores::match_fixed(std::string_view path, bool is_dir) const {
  for (const auto& rules : fixed_)
    if (Match m = rules.match(path, is_dir); m != Match::None) return m;
  return Match::None;
}

// Collects once what every entry directly in `dir` needs, leaving out folders without rules. The
// result holds plain pointers to this object and its cached folders, so it must not outlive them.
Ignores::InFolder Ignores::in_folder(std::string_view dir) const {
  InFolder out;
  out.ignores_ = this;
  if (nested_gitignore_ || nested_dot_ignore_) {
    // The folders of an entry of `dir`, found as match() finds them.
    std::string entry(dir);
    entry += '/';
    folders_of(entry, top_.native(), [&](std::string_view folder_dir) {
      const Folder& f = folder(folder_dir);
      if (!f.dot_ignore.empty() || !f.gitignore.empty()) out.folders_.push_back(&f);
      return true;
    });
  }
  return out;
}

Match Ignores::InFolder::match(std::string_view path, bool is_dir) const {
  for (const Folder* f : folders_)
    if (Match m = f->match(path, is_dir); m != Match::None) return m;
  return ignores_->match_fixed(path, is_dir);
}

// For "a/b/c" below the top it asks about "a", then "a/b", both as folders, then the path itself.
// The top and paths outside it are not ignored.
bool Ignores::ignored(const stdfs::path& path, bool is_dir) const {
  auto rel = below(path.native(), top_.native());
  if (!rel) return false;
  // Folders first, from the top down: nothing inside an ignored folder can be taken back.
  for (size_t slash = rel->find('/'); slash != std::string_view::npos; slash = rel->find('/', slash + 1))
    if (match(top_ / std::string(rel->substr(0, slash)), true) == Match::Ignore) return true;
  return match(path, is_dir) == Match::Ignore;
}

// ---- where git keeps its ignore files ----------------------------------------------------------

std::optional<stdfs::path> exclude_file_of(const stdfs::path& top) {
  // The path returned may not exist; IgnoreRules::read() then yields no rules.
  stdfs::path dot_git = top / ".git";
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  stdfs::path git_dir = dot_git;
  if (!S_ISDIR(st.st_mode)) {  // "gitdir: <path>" of a linked work tree or a submodule
    auto text = read_text(dot_git);
    if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
    std::string_view target = unicode::trim(std::string_view(*text).substr(8));
    // An absolute target replaces `top` in this join, while a relative one is resolved against it.
    git_dir = top / std::string(target);
  }
  // The target is usually relative to the linked tree's own folder: "../.." from
  // ".git/worktrees/x" leads back to ".git".
  if (auto common = read_text(git_dir / "commondir")) {  // linked work trees share info/exclude
    std::string_view target = unicode::trim(*common);
    if (!target.empty()) git_dir = git_dir / std::string(target);
  }
  return git_dir / "info" / "exclude";
}

std::optional<stdfs::path> work_tree_of(const stdfs::path& dir) {
  for (stdfs::path d = dir;; d = d.parent_path()) {
    struct stat st {};
    // Any kind of entry named ".git" will do, since linked work trees have a file there. The
    // nearest one upward wins, and the root is tried too before giving up.
    if (::lstat((d / ".git").c_str(), &st) == 0) return d;
    if (!d.has_relative_path()) return std::nullopt;
  }
}

// Git's setting comes first, then XDG_CONFIG_HOME, then HOME; a blank setting or an empty variable
// counts as unset. A relative setting is resolved against `dir`.
std::optional<stdfs::path> global_excludes_file(const stdfs::path& dir) {
  // Reading a setting touches no work-tree file, so no filter driver needs looking up first.
  workspace::git::Session session(dir);
  if (auto set = session.text({"config", "--path", "--get", "core.excludesFile"}, {.files = false})) {
    std::string_view file = unicode::trim(*set);
    if (!file.empty()) return dir / std::string(file);
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return stdfs::path(xdg) / "git" / "ignore";
  const char* home = std::getenv("HOME");
  if (home && *home) return stdfs::path(home) / ".config" / "git" / "ignore";
  return std::nullopt;
}

}  // namespace quorbelin::watch
