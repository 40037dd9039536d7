#include "permissions/decide.h"

#include <glob.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "permissions/command.h"
#include "permissions/matching.h"
#include "permissions/text.h"
#include "system/fs.h"

namespace quorbelin::permissions::decide {
namespace {

namespace sysfs = system::fs;

using matching::Root;
using matching::Unit;
using types::Effect;
using types::PermissionKind;
using types::PermissionRule;
using types::PermissionScope;
using types::PermissionSettings;
using types::RuleRef;
using types::ScopeRules;

// A thread's own scope and its rules, consulted before everywhere.
struct Scope {
  PermissionScope scope;
  const ScopeRules& rules;
};

Scope own_scope(const PermissionSettings& settings, const std::optional<std::string>& project_id) {
  static const ScopeRules empty;
  if (!project_id) return {PermissionScope::chats(), settings.chats};
  auto it = settings.projects.find(*project_id);
  return {PermissionScope::project(*project_id), it == settings.projects.end() ? empty : it->second};
}

// The first rule of `kind` and `effect`, the thread's scope first and then everywhere, for which
// `pred` holds.
template <class Pred>
std::optional<RuleRef> first_rule(const Scope& own, const ScopeRules& everywhere, PermissionKind kind,
                                  Effect effect, Pred&& pred) {
  for (const Scope& s : {own, Scope{PermissionScope::everywhere(), everywhere}}) {
    for (const PermissionRule& rule : s.rules.rules)
      if (rule.kind == kind && rule.effect == effect && pred(rule)) return RuleRef{s.scope, rule.id};
  }
  return std::nullopt;
}

void add_once(std::vector<std::string>& list, std::string text) {
  if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end())
    list.push_back(std::move(text));
}

// The parent folder of a lexically normalised path; nothing for "/" and the empty path.
std::optional<std::string> parent(std::string_view path) {
  if (path.empty() || path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

// ---- what read-only commands read --------------------------------------------------------

// The programs of the built-in allow rules that read the files and folders their arguments name.
bool reads_arguments(const command::Program& p) {
  static constexpr std::array<std::string_view, 13> readers{"cd",   "ls",   "cat", "head", "tail", "wc", "grep",
                                                            "rg",   "file", "stat", "tree", "du",   "df"};
  static constexpr std::array<std::string_view, 4> git_readers{"status", "diff", "log", "show"};
  if (p.words.empty()) return false;
  std::string_view base = command::base_name(p.words[0]);
  if (std::find(readers.begin(), readers.end(), base) != readers.end()) return true;
  return base == "git" && p.words.size() > 1 &&
         std::find(git_readers.begin(), git_readers.end(), p.words[1]) != git_readers.end();
}

// The path an argument names, if any: a plain word names itself, an option its value
// ("--file=x", "-f/x", "-f~/x").
std::optional<std::string_view> named_path(std::string_view word) {
  if (!word.starts_with('-')) return word;
  if (size_t eq = word.find('='); eq != std::string_view::npos) return word.substr(eq + 1);
  if (size_t at = word.find_first_of("/~"); at != std::string_view::npos) return word.substr(at);
  return std::nullopt;
}

// `$HOME` or `${HOME}` at the start of a word, replaced by the home folder.
std::optional<std::string> home_expanded(std::string_view word) {
  for (std::string_view name : {"${HOME}", "$HOME"}) {
    if (!word.starts_with(name)) continue;
    std::string_view rest = word.substr(name.size());
    if (!rest.empty() && rest[0] != '/') return std::nullopt;
    auto home = matching::home();
    if (!home) return std::nullopt;
    return *home + std::string(rest);
  }
  return std::nullopt;
}

// A folder written so that glob takes every character of it literally.
std::string glob_escaped(std::string_view folder) {
  std::string out;
  for (char ch : folder) {
    if (ch == '\\' || ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '{' || ch == '}') out += '\\';
    out += ch;
  }
  return out;
}

// More matches than this and a glob counts as naming paths that cannot be told.
constexpr size_t kMaxGlobPaths = 10'000;

struct ReadPaths {
  std::vector<Unit> paths;
  bool unknown = false;  // some argument names a path that cannot be told from the line
};

// The files and folders that the read-only commands of a command line name, each read from the
// folder that the `cd`s before it lead to; globs are expanded as the shell would now expand them.
ReadPaths read_paths(const matching::Units& u, const Root& root) {
  ReadPaths out;
  std::optional<std::string> cwd = root.path();  // unknown after a `cd` the line does not show
  auto add = [&](std::string_view text, uint8_t expands) {
    std::string word(text);
    if (expands & command::kVariable) {
      auto expanded = home_expanded(word);
      if (!expanded || expanded->find('$') != std::string::npos) {
        out.unknown = true;
        return;
      }
      word = std::move(*expanded);
    }
    bool anchored = word.starts_with('/') || word == "~" || word.starts_with("~/");
    if (!anchored && !cwd) {
      out.unknown = true;
      return;
    }
    if (!(expands & command::kPaths)) {
      out.paths.push_back({matching::path_from(cwd.value_or("/"), word)});
      return;
    }
    std::string pattern = anchored ? word : glob_escaped(*cwd) + "/" + word;
    glob_t found{};
    int rc = ::glob(pattern.c_str(), GLOB_NOCHECK | GLOB_BRACE | GLOB_TILDE | GLOB_NOSORT, nullptr, &found);
    if (rc != 0 || found.gl_pathc > kMaxGlobPaths) {
      out.unknown = true;
    } else {
      for (size_t i = 0; i < found.gl_pathc; ++i) out.paths.push_back({matching::path_from("/", found.gl_pathv[i])});
    }
    ::globfree(&found);
  };
  for (const Unit& unit : u.units) {
    auto* c = std::get_if<Unit::Command>(&unit.value);
    if (!c || c->program.words.empty()) continue;
    std::string_view base = command::base_name(c->program.words[0]);
    if (base == "pushd" || base == "popd") cwd.reset();
    if (!reads_arguments(c->program)) continue;
    // Every word after the program's own name: launcher options and git's `-C` folder included.
    for (size_t i = 1; i < c->words.size(); ++i) {
      auto text = named_path(c->words[i]);
      if (text && !text->empty()) add(*text, i < c->expands.size() ? c->expands[i] : 0);
    }
    if (base == "cd" && command::base_name(c->words[0]) == "cd") {
      size_t i = 1;
      while (i < c->words.size() && c->words[i].starts_with('-') && c->words[i] != "-") ++i;
      if (i == c->words.size()) {
        auto home = matching::home();
        cwd = home ? std::optional(matching::path_from("/", *home).path) : std::nullopt;
        continue;
      }
      const std::string& dest = c->words[i];
      // Back to an earlier folder, or one a variable or glob names: what follows cannot be told.
      if (dest == "-" || (i < c->expands.size() && c->expands[i]))
        cwd.reset();
      else if (dest.starts_with('/') || dest == "~" || dest.starts_with("~/"))
        cwd = matching::path_from("/", dest).path;
      else if (cwd)
        cwd = matching::path_from(*cwd, dest).path;
    }
  }
  return out;
}

// Whether a scope or everywhere has a folder rule that denies or asks.
bool guards_folders(const ScopeRules& own, const ScopeRules& everywhere) {
  for (const ScopeRules* rules : {&own, &everywhere})
    for (const PermissionRule& rule : rules->rules)
      if (rule.kind == PermissionKind::Folder && rule.effect != Effect::Allow) return true;
  return false;
}

// Whether a path lies under a folder named ".git" (in any letter case, as case-insensitive file
// systems would read it).
bool in_git_folder(std::string_view path) {
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view name = path.substr(i, slash - i);
    if (name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
        (name[3] | 0x20) == 't')
      return true;
    i = slash + 1;
  }
  return false;
}

bool ascii_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// ---- targets ------------------------------------------------------------------------------

Target Target::of(PermissionKind kind, std::string_view text) {
  return of(kind, {text});
}

Target Target::of(PermissionKind kind, std::initializer_list<std::string_view> texts) {
  Target t{kind, {}};
  for (auto s : texts)
    if (!text::trim(s).empty()) t.resources.emplace_back(s);
  return t;
}

Target Target::of_list(PermissionKind kind, const std::vector<std::string>& texts) {
  Target t{kind, {}};
  for (const auto& s : texts)
    if (!text::trim(s).empty()) t.resources.push_back(s);
  return t;
}

Target Target::of_json(PermissionKind kind, const Json& texts) {
  Target t{kind, {}};
  if (!texts.is_array()) return t;
  for (const auto& item : texts)
    if (item.is_string() && !text::trim(item.get_ref<const std::string&>()).empty())
      t.resources.push_back(item.get<std::string>());
  return t;
}

std::string opencode_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    text::Char c = text::char_at(name, i);
    if (ascii_name_char(c.code))
      out.push_back(static_cast<char>(c.code));
    else
      out.push_back('_');
    i += c.bytes.size();
  }
  return out;
}

// ---- the decision -------------------------------------------------------------------------

Verdict answer(const PermissionSettings& settings, const std::optional<std::string>& project_id,
               std::string_view root_text, const Target& target,
               const std::vector<std::string>& extra_folders) {
  Scope own = own_scope(settings, project_id);
  const ScopeRules& everywhere = settings.everywhere;
  Root root(root_text);
  matching::Units u = matching::units(target, root);

  auto covers_any = [&](const PermissionRule& rule) {
    return std::any_of(u.units.begin(), u.units.end(),
                       [&](const Unit& unit) { return matching::covers(rule, unit, root); });
  };
  // The person's folder rules hold for what read-only commands read as well: `cat ~/.ssh/id_rsa`
  // is judged like a read of ~/.ssh.
  ReadPaths reads;
  if (target.kind == PermissionKind::Command) reads = read_paths(u, root);
  auto covers_read = [&](const PermissionRule& rule) {
    return std::any_of(reads.paths.begin(), reads.paths.end(),
                       [&](const Unit& unit) { return matching::covers(rule, unit, root); });
  };
  // Deny and ask rules come first, so that no shortcut below can skip them.
  if (auto ref = first_rule(own, everywhere, target.kind, Effect::Deny, covers_any))
    return {Verdict::Decided{*ref, false}};
  if (!reads.paths.empty())
    if (auto ref = first_rule(own, everywhere, PermissionKind::Folder, Effect::Deny, covers_read))
      return {Verdict::Decided{*ref, false}};
  if (first_rule(own, everywhere, target.kind, Effect::Ask, covers_any)) return {Verdict::Ask{}};
  if (!reads.paths.empty() && first_rule(own, everywhere, PermissionKind::Folder, Effect::Ask, covers_read))
    return {Verdict::Ask{}};
  // A path that cannot be told from the line may lie in a folder the person guards.
  if (reads.unknown && guards_folders(own.rules, everywhere)) return {Verdict::Ask{}};

  // A repository's .git folder holds what git runs by itself (hooks, core.fsmonitor, diff and
  // filter drivers), also for the read-only git commands the built-in rules allow: an edit there
  // is always asked for.
  if (target.kind == PermissionKind::Edit && std::any_of(u.units.begin(), u.units.end(), [](const Unit& unit) {
        auto* p = std::get_if<Unit::Path>(&unit.value);
        return p && (in_git_folder(p->path) || (p->real && in_git_folder(*p->real)));
      }))
    return {Verdict::Ask{}};

  // Folder requests wholly inside the project are left to the access mode. Inside means inside as
  // written and where symbolic links lead; a request without resources is not inside.
  if (target.kind == PermissionKind::Folder && !target.resources.empty() &&
      std::all_of(u.units.begin(), u.units.end(), [&](const Unit& unit) {
        auto* p = std::get_if<Unit::Path>(&unit.value);
        return p && root.holds(p->path, p->real);
      }))
    return {Verdict::Unsettled{}};

  // A URL whose host parsers would read differently cannot be matched against host rules or
  // settled by a default without risk.
  if (target.kind == PermissionKind::Web && std::any_of(u.units.begin(), u.units.end(), [](const Unit& unit) {
        auto* h = std::get_if<Unit::Host>(&unit.value);
        return h && h->host.empty();
      }))
    return {Verdict::Ask{}};

  if (u.plain) {
    // An extra folder covers what lies inside it as written and where symbolic links lead, as the
    // project root does: a link inside a skill's folder may lead anywhere.
    struct Extra {
      std::string path;
      std::optional<std::string> real;
    };
    std::vector<Extra> extra;
    for (const auto& f : extra_folders) {
      if (text::trim(f).empty()) continue;
      std::string path = sysfs::resolve(root.path(), f).native();
      auto real = matching::real_path(path);
      extra.push_back({std::move(path), std::move(real)});
    }
    std::optional<RuleRef> first_cover;
    bool every = true;
    for (const Unit& unit : u.units) {
      std::optional<RuleRef> cover;
      auto* path = std::get_if<Unit::Path>(&unit.value);
      if (target.kind == PermissionKind::Folder && path &&
          std::any_of(extra.begin(), extra.end(), [&](const Extra& f) {
            return matching::inside(path->path, f.path) && path->real && f.real &&
                   matching::inside(*path->real, *f.real);
          }))
        cover = RuleRef{PermissionScope::everywhere(), std::nullopt};
      else
        cover = first_rule(own, everywhere, target.kind, Effect::Allow,
                           [&](const PermissionRule& rule) { return matching::covers(rule, unit, root); });
      if (!cover) {
        every = false;
        break;
      }
      if (!first_cover) first_cover = std::move(cover);
    }
    if (every) return {Verdict::Decided{*first_cover, true}};
  }

  PermissionScope default_scope = own.scope;
  auto it = own.rules.defaults.find(target.kind);
  if (it == own.rules.defaults.end()) {
    default_scope = PermissionScope::everywhere();
    it = everywhere.defaults.find(target.kind);
    if (it == everywhere.defaults.end()) return {Verdict::Unsettled{}};
  }
  if (it->second == Effect::Ask) return {Verdict::Unsettled{}};
  return {Verdict::Decided{RuleRef{default_scope, std::nullopt}, it->second == Effect::Allow}};
}

// ---- launch summaries ---------------------------------------------------------------------

std::vector<Guarded> guarded(const PermissionSettings& settings,
                             const std::optional<std::string>& project_id) {
  static constexpr std::array<PermissionKind, 5> kinds{PermissionKind::Edit, PermissionKind::Command,
                                                       PermissionKind::Folder, PermissionKind::Web,
                                                       PermissionKind::Mcp};
  Scope own = own_scope(settings, project_id);
  std::vector<Guarded> out;
  for (PermissionKind kind : kinds) {
    Guarded g{kind, {}, {}, false};
    for (const ScopeRules* rules : {&own.rules, &settings.everywhere}) {
      for (const PermissionRule& rule : rules->rules) {
        if (rule.kind != kind || rule.effect == Effect::Allow) continue;
        add_once(rule.effect == Effect::Deny ? g.deny : g.ask, std::string(text::trim(rule.pattern)));
      }
    }
    auto it = own.rules.defaults.find(kind);
    if (it != own.rules.defaults.end()) {
      g.deny_by_default = it->second == Effect::Deny;
    } else if (auto e = settings.everywhere.defaults.find(kind); e != settings.everywhere.defaults.end()) {
      g.deny_by_default = e->second == Effect::Deny;
    }
    if (g.deny.empty() && g.ask.empty() && !g.deny_by_default) continue;
    out.push_back(std::move(g));
  }
  return out;
}

bool same_guards(const PermissionSettings& a, const PermissionSettings& b) {
  if (guarded(a, std::nullopt) != guarded(b, std::nullopt)) return false;
  for (const PermissionSettings* s : {&a, &b})
    for (const auto& [id, rules] : s->projects)
      if (guarded(a, id) != guarded(b, id)) return false;
  return true;
}

// ---- grants and suggestions ---------------------------------------------------------------

bool same_request(const Target& grant, const Target& request, std::string_view root) {
  if (grant.kind != request.kind) return false;
  // A request whose resources could not be told must not ride on a grant given for another.
  if (request.resources.empty()) return false;
  Root r(root);
  return matching::units(grant, r).units == matching::units(request, r).units;
}

std::vector<std::string> suggest(const Target& target, std::string_view root) {
  std::vector<std::string> out;
  switch (target.kind) {
    case PermissionKind::Command:
      for (const auto& line : target.resources) {
        auto split = command::split_command(line);
        if (!split.plain) return {};
        for (const auto& words : split.commands)
          add_once(out, command::command_prefix(command::program(words).words));
      }
      break;
    case PermissionKind::Web:
      for (const auto& url : target.resources) add_once(out, matching::host(url));
      break;
    case PermissionKind::Mcp:
      for (const auto& name : target.resources) add_once(out, name.substr(0, name.find('/')));
      break;
    case PermissionKind::Screen:
      for (const auto& action : target.resources) add_once(out, action);
      break;
    case PermissionKind::Folder:
    case PermissionKind::Edit: {
      // Both take the folder a resource names; an edit outside the project suggests its parent.
      Root r(root);
      auto folders = matching::units(Target{PermissionKind::Folder, target.resources}, r);
      for (const Unit& unit : folders.units) {
        auto* p = std::get_if<Unit::Path>(&unit.value);
        if (!p) continue;
        if (r.holds(p->path, p->real)) {
          add_once(out, ".");
        } else if (target.kind == PermissionKind::Folder) {
          add_once(out, matching::shown(p->path));
        } else {
          add_once(out, matching::shown(parent(p->path).value_or(p->path)));
        }
      }
      break;
    }
  }
  return out;
}

}  // namespace quorbelin::permissions::decide
