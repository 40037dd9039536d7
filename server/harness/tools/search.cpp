#include "harness/tools/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"
#include "harness/tools/describe.h"
#include "watch/ignore.h"

namespace quorbelin::harness::tools::search {
namespace stdfs = std::filesystem;

namespace {

constexpr size_t kMaxFiles = 200;
constexpr size_t kMaxMatches = 200;
constexpr size_t kLineChars = 300;
constexpr size_t kSniffBytes = 8192;
constexpr size_t kChunk = 64 * 1024;
// A line longer than this (a minified bundle, a log without line feeds) is searched in its first
// part only, so one huge line never takes the whole file into memory.
constexpr size_t kLongestLine = 1024 * 1024;

// The character at `i` of valid UTF-8 `text`, `i` moved past it.
char32_t next_char(std::string_view text, size_t& i) {
  size_t length = 1;
  char32_t c = unicode::decode(text, i, length);
  i += length;
  return c;
}

std::string class_char(char32_t c) { return fmt::format("\\x{{{:x}}}", static_cast<uint32_t>(c)); }

// "[...]" starting at text[i] == '[' into an RE2 class; `i` moves past the closing "]".
Result<std::string> translate_class(std::string_view text, size_t& i, bool cross) {
  size_t j = i + 1;
  bool negated = j < text.size() && (text[j] == '!' || text[j] == '^');
  if (negated) ++j;
  std::string members;
  auto member = [&](size_t& k) {
    if (text[k] == '\\' && k + 1 < text.size()) ++k;
    return next_char(text, k);
  };
  for (bool first = true;; first = false) {
    if (j >= text.size()) return fail("The glob pattern has a \"[\" without its closing \"]\"");
    if (text[j] == ']' && !first) break;
    char32_t low = member(j);
    if (j + 1 < text.size() && text[j] == '-' && text[j + 1] != ']') {
      ++j;
      char32_t high = member(j);
      if (high < low) return fail("The glob pattern has a character range that runs backwards");
      members += class_char(low) + "-" + class_char(high);
    } else {
      members += class_char(low);
    }
  }
  i = j + 1;
  // A negated class must not reach into the next folder when "*" does not.
  return fmt::format("[{}{}{}]", negated ? "^" : "", members, negated && !cross ? "/" : "");
}

// The glob as an RE2 expression for a whole-path match.
Result<std::string> translate(std::string_view text, bool cross) {
  const std::string any = cross ? "." : "[^/]";
  std::string out;
  int open_braces = 0;
  auto component_start = [&](size_t k) { return k == 0 || text[k - 1] == '/'; };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '*') {
      if (i + 1 < text.size() && text[i + 1] == '*' && component_start(i) &&
          (i + 2 == text.size() || text[i + 2] == '/')) {
        // "**" alone in its component: any number of folders ("**/"), or everything below ("/**").
        bool last = i + 2 == text.size();
        out += last ? ".*" : "(?:.*/)?";
        i += last ? 2 : 3;
        continue;
      }
      while (i < text.size() && text[i] == '*') ++i;
      out += any + "*";
    } else if (c == '?') {
      out += any;
      ++i;
    } else if (c == '[') {
      out += TRY(translate_class(text, i, cross));
    } else if (c == '{') {
      ++open_braces;
      out += "(?:";
      ++i;
    } else if (c == ',' && open_braces > 0) {
      out += "|";
      ++i;
    } else if (c == '}' && open_braces > 0) {
      --open_braces;
      out += ")";
      ++i;
    } else {
      if (c == '\\') {
        if (i + 1 == text.size()) return fail("The glob pattern ends in a lone \"\\\"");
        ++i;
      }
      size_t start = i;
      next_char(text, i);
      out += RE2::QuoteMeta(text.substr(start, i - start));
    }
  }
  if (open_braces > 0) return fail("The glob pattern has a \"{\" without its closing \"}\"");
  return out;
}

// `path` as matched: itself when it is valid UTF-8 (nearly always, and then nothing is copied),
// else its valid form kept in `storage`.
std::string_view generic_view(std::string_view path, std::string& storage) {
  if (utf8::is_valid(path)) return path;
  storage = utf8::make_valid(path);
  return storage;
}

// The last component of `path` (which the walk never ends with "/").
std::string_view name_of(std::string_view path) { return path.substr(path.rfind('/') + 1); }

watch::Ignores ignores_for(const stdfs::path& base) {
  if (auto top = watch::work_tree_of(base))
    return watch::Ignores::for_work_tree(*top, watch::global_excludes_file(base), /*dot_ignore=*/true);
  return watch::Ignores::dot_ignore_only("/");
}

// A file the walk found: its path (NUL-terminated behind the view, for system calls) and the part
// of it below the walk's base.
struct Found {
  const std::string& path;
  size_t relative_from;
  std::string_view relative() const { return std::string_view(path).substr(relative_from); }
};

// One folder, named by `path` (which it leaves as it found it); its listing is read whole first,
// so a deep tree never holds a descriptor per level. Paths are built in the one text, as the walk
// meets tens of thousands of entries and building each as a path of components costs more than
// the rest of its visit.
template <class Visit>
bool walk_folder(std::string& path, size_t relative_from, const watch::Ignores& ignores, Visit& visit) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  DIR* stream = ::opendir(path.c_str());
  if (!stream) return true;
  while (dirent* e = ::readdir(stream)) {
    std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != ".git") entries.emplace_back(name, e->d_type);
  }
  ::closedir(stream);
  const watch::Ignores::InFolder rules = ignores.in_folder(path);
  size_t folder_size = path.size();
  if (!path.ends_with('/')) path += '/';
  size_t name_from = path.size();
  bool go_on = true;
  for (auto& [name, type] : entries) {
    path.resize(name_from);
    path += name;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type != DT_DIR && type != DT_REG) continue;
    if (rules.match(path, type == DT_DIR) == watch::Match::Ignore) continue;
    go_on = type == DT_DIR ? walk_folder(path, relative_from, ignores, visit)
                           : visit(Found{path, relative_from});
    if (!go_on) break;
  }
  path.resize(folder_size);
  return go_on;
}

// walk() with each file handed on as a Found.
template <class Visit>
void walk_found(const stdfs::path& base, Visit visit) {
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return;
  std::string path = base.native();
  if (S_ISREG(st.st_mode)) {
    visit(Found{path, path.size()});
  } else if (S_ISDIR(st.st_mode)) {
    // Below a base of "a" the paths are "a/…", below "a/" too: the relative part starts past "/".
    size_t relative_from = path.ends_with('/') ? path.size() : path.size() + 1;
    walk_folder(path, relative_from, ignores_for(base), visit);
  }
}

// One file read in pieces, handed out as blocks of whole lines: every line of a block but the
// file's last ends with its line feed. Lines are taken apart by the caller, so the buffer moves
// once per block, not once per line; the buffer is the caller's, kept from file to file.
class BlockReader {
 public:
  BlockReader(const char* path, std::string& storage)
      : fd_(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)), storage_(storage) {}
  ~BlockReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Opens a regular file and checks that its start holds no NUL byte.
  bool text_file() {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    while (!eof_ && used_ < kSniffBytes)
      if (!fill()) return false;
    return std::memchr(storage_.data(), '\0', std::min(used_, kSniffBytes)) == nullptr;
  }

  // The next block; false at the end, or with `failed` set when reading broke off. A line longer
  // than kLongestLine comes as a block of its own, cut to that length (`cut` set), and the rest of
  // it is skipped.
  bool next(std::string_view& block, bool& cut) {
    drop(handed_);
    handed_ = 0;
    cut = false;
    for (;;) {
      if (skipping_) {
        size_t feed = held().find('\n');
        drop(feed == std::string_view::npos ? used_ : feed + 1);
        skipping_ = feed == std::string_view::npos;
      }
      if (!skipping_) {
        size_t feed = held().rfind('\n');
        if (feed != std::string_view::npos) return hand(feed + 1, block);
        if (used_ > kLongestLine) {
          skipping_ = true;
          cut = true;
          used_ = kLongestLine;  // no line feed in what goes: the rest of the line
          return hand(used_, block);
        }
        if (eof_) return used_ > 0 && hand(used_, block);
      } else if (eof_) {
        return false;
      }
      if (!fill()) return false;
    }
  }
  bool failed() const { return failed_; }

 private:
  std::string_view held() const { return std::string_view(storage_.data(), used_); }
  void drop(size_t n) {
    if (n == 0) return;
    std::memmove(storage_.data(), storage_.data() + n, used_ - n);
    used_ -= n;
  }
  bool hand(size_t end, std::string_view& block) {
    handed_ = end;
    block = held().substr(0, end);
    return true;
  }
  // Reads the next piece behind what is held. The storage only grows (and is zeroed only then), so
  // a search of many small files fills the same memory again and again.
  bool fill() {
    if (storage_.size() < used_ + kChunk) storage_.resize(used_ + kChunk);
    ssize_t n;
    do n = ::read(fd_, storage_.data() + used_, kChunk);
    while (n < 0 && errno == EINTR);
    if (n < 0) failed_ = true;
    if (n == 0) eof_ = true;
    if (n > 0) used_ += static_cast<size_t>(n);
    return n >= 0;
  }

  int fd_;
  std::string& storage_;
  size_t used_ = 0;    // the bytes of `storage_` that hold the file's text not yet handed on
  size_t handed_ = 0;  // the bytes of the last block, dropped at the next call
  bool eof_ = false, failed_ = false, skipping_ = false;
};

// The expression that finds, in a whole block at once, every place where one of its lines might
// match: the pattern with "^" and "$" at line ends. A line matching on its own holds the same text
// in the block, with a line feed (a non-word character, like the line's edge) on either side, so
// only \A and \z (the text's own edges) and a switched-off multi-line flag tell the two apart;
// such patterns are searched line by line. Every place found is checked on its line alone.
std::unique_ptr<RE2> block_expression(std::string_view pattern, const RE2::Options& options) {
  bool edges = pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos;
  bool flags_off = pattern.find("(?") != std::string_view::npos && pattern.find('-') != std::string_view::npos;
  if (edges || flags_off) return nullptr;
  auto regex = std::make_unique<RE2>("(?m)" + std::string(pattern), options);
  return regex->ok() ? std::move(regex) : nullptr;
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern, bool star_crosses_slash) {
  std::string expression = TRY(translate(utf8::make_valid(pattern), star_crosses_slash));
  RE2::Options options;
  options.set_dot_nl(true);
  options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(expression, options);
  if (!regex->ok()) return fail(fmt::format("The glob pattern does not compile: {}", regex->error()));
  GlobPattern compiled;
  compiled.regex_ = std::move(regex);
  return compiled;
}

bool GlobPattern::matches(std::string_view path) const { return RE2::FullMatch(path, *regex_); }

void walk(const stdfs::path& base, const std::function<bool(const stdfs::path&)>& visit) {
  walk_found(base, [&](const Found& file) { return visit(stdfs::path(file.path)); });
}

Result<std::string> glob(std::string_view pattern, const stdfs::path& base, const stdfs::path& root) {
  bool has_slash = pattern.find('/') != std::string_view::npos;
  auto compiled = TRY(GlobPattern::compile(pattern, !has_slash));
  std::vector<std::pair<std::string, struct timespec>> found;
  std::string storage;
  walk_found(base, [&](const Found& file) {
    if (compiled.matches(generic_view(file.relative(), storage)) ||
        (!has_slash && compiled.matches(generic_view(name_of(file.path), storage)))) {
      struct stat st {};
      found.emplace_back(file.path, ::lstat(file.path.c_str(), &st) == 0 ? st.st_mtim : timespec{});
    }
    return true;
  });
  if (found.empty()) return std::string("No files found");
  // Newest first, in walk order among equals; only the shown ones need their order.
  std::vector<uint32_t> order(found.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto newer = [&](uint32_t a, uint32_t b) {
    const timespec &x = found[a].second, &y = found[b].second;
    if (x.tv_sec != y.tv_sec) return x.tv_sec > y.tv_sec;
    if (x.tv_nsec != y.tv_nsec) return x.tv_nsec > y.tv_nsec;
    return a < b;
  };
  size_t shown = std::min(found.size(), kMaxFiles);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(), newer);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += '\n';
    out += describe::shown(stdfs::path(std::move(found[order[i]].first)), root);
  }
  if (found.size() > kMaxFiles) out += fmt::format("\n({} files in all; narrow the pattern)", found.size());
  return out;
}

Result<std::string> grep(std::string_view pattern, const stdfs::path& base, const std::optional<std::string>& filter,
                         bool case_insensitive, const stdfs::path& root) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!case_insensitive);
  RE2 regex(pattern, options);
  if (!regex.ok()) return fail(fmt::format("The regular expression does not compile: {}", regex.error()));
  std::optional<GlobPattern> only;
  if (filter) only = TRY(GlobPattern::compile(*filter, /*star_crosses_slash=*/true));

  std::unique_ptr<RE2> blocks = block_expression(pattern, options);

  std::vector<std::string> hits;
  bool more = false;
  std::string buffer;
  std::string storage;
  auto search = [&](const std::string& path, std::string_view relative) {
    if (only && !only->matches(generic_view(relative, storage)) && !only->matches(generic_view(name_of(path), storage)))
      return true;
    BlockReader reader(path.c_str(), buffer);
    if (!reader.text_file()) return true;
    std::string shown;
    size_t kept = hits.size();
    size_t number = 1;  // of the line that starts at `at` in the block
    std::string valid;
    // Checks the line [start, end) of `block` on its own; false once the matches are too many.
    auto check = [&](std::string_view block, size_t start, size_t end) {
      std::string_view line = block.substr(start, end - start);
      if (end < block.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!utf8::is_valid(line)) line = valid = utf8::make_valid(line);
      if (!RE2::PartialMatch(line, regex)) return true;
      if (hits.size() == kMaxMatches) {
        more = true;
        return false;
      }
      if (shown.empty()) shown = describe::shown(stdfs::path(path), root);
      hits.push_back(fmt::format("{}:{}: {}", shown, number, unicode::first_chars(unicode::trim(line), kLineChars)));
      return true;
    };
    std::string_view block;
    bool cut = false;
    while (reader.next(block, cut)) {
      size_t at = 0;
      if (cut) {
        if (!check(block, 0, block.size())) return false;
        at = block.size();
      } else if (blocks && block.find('\r') == std::string_view::npos && utf8::is_valid(block)) {
        re2::StringPiece found;
        while (at < block.size() && blocks->Match(block, at, block.size(), RE2::UNANCHORED, &found, 1)) {
          size_t place = static_cast<size_t>(found.data() - block.data());
          // The line the place is on (a place on a line feed belongs to the line it ends).
          size_t start = place == 0 ? 0 : block.rfind('\n', place - 1);
          start = start == std::string_view::npos || place == 0 ? 0 : start + 1;
          if (start < at) start = at;
          if (start >= block.size()) break;  // the end of text after the last line feed: no line
          number += static_cast<size_t>(std::count(block.begin() + static_cast<std::ptrdiff_t>(at),
                                                   block.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
          size_t end = std::min(block.find('\n', start), block.size());
          if (!check(block, start, end)) return false;
          at = end + 1;
          ++number;
        }
      } else {
        while (at < block.size()) {
          size_t end = std::min(block.find('\n', at), block.size());
          if (!check(block, at, end)) return false;
          at = end + 1;
          ++number;
        }
      }
      if (at < block.size())
        number += static_cast<size_t>(std::count(block.begin() + static_cast<std::ptrdiff_t>(at), block.end(), '\n')) +
                  (block.back() == '\n' ? 0 : 1);
      else if (at == block.size() && cut)
        ++number;
    }
    if (reader.failed()) hits.resize(kept);  // a file that cannot be read counts as not searched
    return true;
  };
  struct stat st {};
  if (::stat(base.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    search(base.native(), "");  // named on its own: searched whatever the ignore files say
  } else {
    walk_found(base, [&](const Found& file) { return search(file.path, file.relative()); });
  }
  if (hits.empty()) return std::string("No matches");
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += '\n';
    out += hits[i];
  }
  if (more) out += fmt::format("\n(more than {} matches; narrow the search)", kMaxMatches);
  return out;
}

}  // namespace quorbelin::harness::tools::search
