#include "permissions/matching.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/unicode.h"
#include "permissions/decide.h"
#include "permissions/text.h"
#include "system/fs.h"

namespace quorbelin::permissions::matching {
namespace {

namespace sysfs = system::fs;

using types::Effect;
using types::PermissionKind;

using unicode::lower_ascii;

// The path `text` (trimmed) names, joined the way sysfs::resolve joins it but not yet folded:
// where symbolic links lead is worked out from this form, because the file system climbs out of
// `link/..` from where the link leads, not from the folder holding the link.
std::string joined(std::string_view root, std::string_view text) {
  std::filesystem::path given;
  if (text.starts_with("~/"))
    given = std::filesystem::path(home().value_or("")) / std::string(text.substr(2));
  else
    given = std::string(text);
  return (given.is_absolute() ? given : std::filesystem::path(root) / given).native();
}

// A joined path folded lexically: `.` dropped, `..` folded (never above `/`), separators tidied.
std::string lexical(std::string_view path) {
  return sysfs::resolve(std::string(path), "").native();
}

// The folder a pattern or resource names, joined but not yet folded (see folder_of).
std::string folder_text(std::string_view root, std::string_view text) {
  std::string_view t = text::trim(text);
  std::string_view rest = t;
  while (!rest.empty() && rest.back() == '*') rest.remove_suffix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return !t.empty() && t[0] == '/' ? "/" : std::string(root);
  if (rest == "~") return home().value_or("");
  return joined(root, rest);
}

bool inside_real(const std::optional<std::string>& path, const std::optional<std::string>& folder) {
  return path && folder && inside(*path, *folder);
}

// ---- coverage per unit ----------------------------------------------------------------------

bool covers_command(std::string_view p, const Unit::Command& unit, Effect effect) {
  const auto& words = unit.program.words;
  if (words.empty()) return false;
  // An allow rule for `cat` must not approve `./cat` or `/tmp/x/cat`, which may be anything.
  if (effect == Effect::Allow && unit.program.by_path) return false;
  size_t n = 0;
  bool ok = true;
  text::for_each_word(p, [&](std::string_view w) {
    if (n >= words.size())
      ok = false;
    else if (n == 0)
      ok = command::base_name(words[0]) == w;
    else
      ok = words[n] == w;
    ++n;
    return ok;
  });
  return ok && n > 0;
}

bool covers_host(std::string_view p, const Unit::Host& unit) {
  while (p.starts_with("*.")) p.remove_prefix(2);
  std::string q = lower_ascii(p);
  const std::string& h = unit.host;
  if (h.empty()) return false;
  if (h == q) return true;
  return h.size() > q.size() && h.compare(h.size() - q.size(), q.size(), q) == 0 &&
         h[h.size() - q.size() - 1] == '.';
}

bool covers_tool(std::string_view p, const Unit::Tool& unit) {
  const std::string& name = unit.name;
  size_t slash = p.find('/');
  std::string n = slash == std::string_view::npos ? decide::opencode_name(p)
                                                  : decide::opencode_name(p.substr(0, slash)) + "_" +
                                                        decide::opencode_name(p.substr(slash + 1));
  if (name == p) return true;
  if (name.size() > p.size() && name.starts_with(p) && name[p.size()] == '/') return true;
  if (name.find('/') != std::string::npos) return false;
  if (name == n) return true;
  if (slash != std::string_view::npos) return false;
  return name.size() > n.size() && name.starts_with(n) && name[n.size()] == '_';
}

// Whether a path unit lies inside the folder a path pattern names. A path is judged both as
// written and where symbolic links lead: an allow needs both, a deny or an ask either, so that a
// link cannot lead an allowed request out of its folder nor a denied one around its rule.
bool covers_path(std::string_view p, const Unit::Path& unit, Effect effect, const Root& root) {
  std::string folder;  // joined, not yet folded
  bool is_root = false;
  std::string_view rest = p;
  if (p != "~" && p != ".")
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '*')) rest.remove_suffix(1);
  if (rest == "~") {
    // `~`, "~/" and "~/*" all name the home folder.
    if (!root.home()) return false;
    folder = *root.home();
  } else if (rest == "." || (rest.empty() && (p.empty() || p[0] != '/'))) {
    is_root = true;
  } else if (rest.empty()) {
    folder = "/";
  } else {
    folder = joined(root.path(), rest);
  }
  bool lexical = inside(unit.path, is_root ? root.path() : matching::lexical(folder));
  if (effect == Effect::Allow ? !lexical : lexical) return lexical;
  return inside_real(unit.real, is_root ? root.real() : real_path(folder));
}

// Frees what the URL API allocates.
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* s) const { curl_free(s); }
};

}  // namespace

// ---- units --------------------------------------------------------------------------------

bool Unit::operator==(const Unit& other) const {
  if (value.index() != other.value.index()) return false;
  return std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(other.value);
        if constexpr (std::is_same_v<T, Path>)
          return a.path == b.path;
        else if constexpr (std::is_same_v<T, Command>)
          return a.words == b.words;
        else if constexpr (std::is_same_v<T, Host>)
          return a.host == b.host;
        else if constexpr (std::is_same_v<T, Tool>)
          return a.name == b.name;
        else
          return true;
      },
      value);
}

Root::Root(std::string_view root) : given_(root), path_(lexical(root)), home_(matching::home()) {}

const std::optional<std::string>& Root::real() const {
  if (!real_known_) {
    real_ = real_path(given_);
    real_known_ = true;
  }
  return real_;
}

bool Root::holds(std::string_view path, const std::optional<std::string>& real) const {
  return inside(path, path_) && inside_real(real, this->real());
}

Units units(const decide::Target& target, std::string_view root) {
  return units(target, Root(root));
}

Units units(const decide::Target& target, const Root& root) {
  Units out;
  for (const auto& r : target.resources) {
    switch (target.kind) {
      case PermissionKind::Edit: {
        std::string path = joined(root.path(), text::trim(r));
        out.units.push_back({Unit::Path{sysfs::resolve(root.path(), r).native(), real_path(path)}});
        break;
      }
      case PermissionKind::Folder: {
        std::string folder = folder_text(root.path(), r);
        out.units.push_back({Unit::Path{lexical(folder), real_path(folder)}});
        break;
      }
      case PermissionKind::Command: {
        auto split = command::split_command(r);
        if (!split.plain) out.plain = false;
        for (size_t i = 0; i < split.commands.size(); ++i) {
          auto program = command::program(split.commands[i]);
          out.units.push_back(
              {Unit::Command{std::move(split.commands[i]), std::move(program), std::move(split.expands[i])}});
        }
        break;
      }
      case PermissionKind::Web:
        out.units.push_back({Unit::Host{host(r)}});
        break;
      case PermissionKind::Mcp:
      case PermissionKind::Screen:
        out.units.push_back({Unit::Tool{r}});
        break;
    }
  }
  if (out.units.empty()) out.units.push_back({Unit::Nothing{}});
  return out;
}

// ---- coverage -----------------------------------------------------------------------------

bool covers(const types::PermissionRule& rule, const Unit& unit, std::string_view root) {
  return covers(rule, unit, Root(root));
}

bool covers(const types::PermissionRule& rule, const Unit& unit, const Root& root) {
  std::string_view p = text::trim(rule.pattern);
  if (p == "*") return true;
  if (auto* c = std::get_if<Unit::Command>(&unit.value)) return covers_command(p, *c, rule.effect);
  if (auto* h = std::get_if<Unit::Host>(&unit.value)) return covers_host(p, *h);
  if (auto* t = std::get_if<Unit::Tool>(&unit.value)) return covers_tool(p, *t);
  if (auto* path = std::get_if<Unit::Path>(&unit.value)) return covers_path(p, *path, rule.effect, root);
  return false;
}

// ---- hosts, folders and paths ---------------------------------------------------------------

std::string host(std::string_view url) {
  std::string_view t = text::trim(url);
  // Parsers disagree about a backslash before the path: browsers and fetchers read it as `/`,
  // others as part of the user name. Asking is the only safe reading.
  std::string_view authority = t;
  if (size_t scheme = t.find("://"); scheme != std::string_view::npos) authority = t.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('\\') != std::string_view::npos) return {};
  if (t.find('\0') != std::string_view::npos) return {};

  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return {};
  std::string text(t);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return {};
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  std::string h = lower_ascii(raw);
  // "example.com." is the same host as "example.com".
  if (h.size() > 1 && h.back() == '.') h.pop_back();
  if (h.find_first_of("%@\\ ") != std::string::npos) return {};
  return h;
}

std::string shown(std::string_view path) {
  auto h = home();
  if (h) {
    std::string home_path = lexical(*h);
    if (path == home_path) return "~";
    if (inside(path, home_path)) {
      std::string_view rest = path.substr(home_path.size());
      while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
      return "~/" + std::string(rest);
    }
  }
  return std::string(path);
}

std::string folder_of(std::string_view root, std::string_view text) {
  return lexical(folder_text(root, text));
}

Unit::Path path_from(std::string_view from, std::string_view text) {
  std::string_view t = text::trim(text);
  std::string path = t == "~" ? home().value_or("") : joined(from, t);
  return {lexical(path), real_path(path)};
}

bool inside(std::string_view path, std::string_view folder) {
  if (folder.empty()) return true;
  if (folder == "/") return !path.empty() && path[0] == '/';
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

std::optional<std::string> real_path(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  // Links are followed one component at a time, the last one included: a link whose target does
  // not exist yet still leads there, and writing through it creates the file at its target.
  constexpr int kMaxLinks = 40;  // as the kernel allows before ELOOP
  std::vector<std::string> pending;  // components still to walk, the next one last
  auto push_components = [&](std::string_view text) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < text.size()) {
      size_t slash = text.find('/', i);
      if (slash == std::string_view::npos) slash = text.size();
      if (slash > i) parts.emplace_back(text.substr(i, slash - i));
      i = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_components(path);
  std::string done;  // a real folder without links ("" for "/"), or below a missing component
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // `done` holds no links, so its parent is its lexical parent.
      size_t slash = done.rfind('/');
      done.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string next = done + "/" + name;
    if (missing) {
      done = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      missing = true;
      done = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    if (target.starts_with('/')) done.clear();
    push_components(target);
  }
  return done.empty() ? std::string("/") : done;
}

std::optional<std::string> home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace quorbelin::permissions::matching
