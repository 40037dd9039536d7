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

std::string generic(const stdfs::path& path) { return utf8::make_valid(path.generic_string()); }

std::string relative_to(const stdfs::path& path, const stdfs::path& base) {
  return path == base ? std::string() : generic(path.lexically_relative(base));
}

watch::Ignores ignores_for(const stdfs::path& base) {
  if (auto top = watch::work_tree_of(base))
    return watch::Ignores::for_work_tree(*top, watch::global_excludes_file(base), /*dot_ignore=*/true);
  return watch::Ignores::dot_ignore_only("/");
}

// One folder: its listing is read whole first, so a deep tree never holds a descriptor per level.
bool walk_folder(const stdfs::path& dir, const watch::Ignores& ignores,
                 const std::function<bool(const stdfs::path&)>& visit) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) return true;
  while (dirent* e = ::readdir(stream)) {
    std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != ".git") entries.emplace_back(name, e->d_type);
  }
  ::closedir(stream);
  for (auto& [name, type] : entries) {
    stdfs::path path = dir / name;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type != DT_DIR && type != DT_REG) continue;
    if (ignores.match(path, type == DT_DIR) == watch::Match::Ignore) continue;
    if (type == DT_DIR ? !walk_folder(path, ignores, visit) : !visit(path)) return false;
  }
  return true;
}

// The lines of one file, read in pieces. Returns false when the file cannot be read or is binary.
class LineReader {
 public:
  explicit LineReader(const stdfs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens a regular file and checks that its start holds no NUL byte.
  bool text_file() {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    while (!eof_ && buffer_.size() < kSniffBytes)
      if (!fill()) return false;
    return std::memchr(buffer_.data(), '\0', std::min(buffer_.size(), kSniffBytes)) == nullptr;
  }

  // The next line without its line feed (and a carriage return before it); false at the end, or
  // with `failed` set when reading broke off.
  bool next(std::string& line) {
    for (;;) {
      size_t feed = buffer_.find('\n', scanned_);
      if (feed != std::string::npos) {
        take(line, feed, true);
        return true;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > kLongestLine) {
        // Keep the head of an overlong line and drop the rest of it as it arrives.
        if (!dropping_) kept_ = buffer_.substr(0, kLongestLine);
        dropping_ = true;
        buffer_.clear();
        scanned_ = 0;
      }
      if (eof_) {
        if (buffer_.empty() && !dropping_) return false;
        take(line, buffer_.size(), false);
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool failed() const { return failed_; }

 private:
  void take(std::string& line, size_t end, bool feed) {
    if (dropping_) {
      line = std::move(kept_);
      kept_.clear();
      dropping_ = false;
    } else {
      size_t length = end;
      if (feed && length > 0 && buffer_[length - 1] == '\r') --length;
      line.assign(buffer_, 0, length);
    }
    buffer_.erase(0, feed ? end + 1 : end);
    scanned_ = 0;
  }
  bool fill() {
    size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    ssize_t n;
    do n = ::read(fd_, buffer_.data() + old, kChunk);
    while (n < 0 && errno == EINTR);
    buffer_.resize(old + std::max<ssize_t>(n, 0));
    if (n < 0) failed_ = true;
    if (n == 0) eof_ = true;
    return n >= 0;
  }

  int fd_;
  std::string buffer_, kept_;
  size_t scanned_ = 0;
  bool eof_ = false, failed_ = false, dropping_ = false;
};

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
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    visit(base);
  } else if (S_ISDIR(st.st_mode)) {
    walk_folder(base, ignores_for(base), visit);
  }
}

Result<std::string> glob(std::string_view pattern, const stdfs::path& base, const stdfs::path& root) {
  bool has_slash = pattern.find('/') != std::string_view::npos;
  auto compiled = TRY(GlobPattern::compile(pattern, !has_slash));
  std::vector<std::pair<stdfs::path, struct timespec>> found;
  walk(base, [&](const stdfs::path& path) {
    if (compiled.matches(relative_to(path, base)) || (!has_slash && compiled.matches(generic(path.filename())))) {
      struct stat st {};
      found.emplace_back(path, ::lstat(path.c_str(), &st) == 0 ? st.st_mtim : timespec{});
    }
    return true;
  });
  if (found.empty()) return std::string("No files found");
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::pair(a.second.tv_sec, a.second.tv_nsec) > std::pair(b.second.tv_sec, b.second.tv_nsec);
  });
  std::string out;
  for (size_t i = 0; i < found.size() && i < kMaxFiles; ++i) {
    if (i > 0) out += '\n';
    out += describe::shown(found[i].first, root);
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

  std::vector<std::string> hits;
  bool more = false;
  auto search = [&](const stdfs::path& path, std::string_view relative) {
    if (only && !only->matches(relative) && !only->matches(generic(path.filename()))) return true;
    LineReader reader(path);
    if (!reader.text_file()) return true;
    std::string shown = describe::shown(path, root);
    size_t kept = hits.size();
    std::string line;
    for (size_t number = 1; reader.next(line); ++number) {
      if (!utf8::is_valid(line)) line = utf8::make_valid(line);
      if (!RE2::PartialMatch(line, regex)) continue;
      if (hits.size() == kMaxMatches) {
        more = true;
        return false;
      }
      hits.push_back(fmt::format("{}:{}: {}", shown, number, unicode::first_chars(unicode::trim(line), kLineChars)));
    }
    if (reader.failed()) hits.resize(kept);  // a file that cannot be read counts as not searched
    return true;
  };
  struct stat st {};
  if (::stat(base.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    search(base, "");  // named on its own: searched whatever the ignore files say
  } else {
    walk(base, [&](const stdfs::path& path) { return search(path, relative_to(path, base)); });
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
