#include "permissions/decide.h"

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
  // Deny and ask rules come first, so that no shortcut below can skip them.
  if (auto ref = first_rule(own, everywhere, target.kind, Effect::Deny, covers_any))
    return {Verdict::Decided{*ref, false}};
  if (first_rule(own, everywhere, target.kind, Effect::Ask, covers_any)) return {Verdict::Ask{}};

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
    std::vector<std::string> extra;
    for (const auto& f : extra_folders)
      if (!text::trim(f).empty()) extra.push_back(sysfs::resolve(root.path(), f).native());
    std::optional<RuleRef> first_cover;
    bool every = true;
    for (const Unit& unit : u.units) {
      std::optional<RuleRef> cover;
      auto* path = std::get_if<Unit::Path>(&unit.value);
      if (target.kind == PermissionKind::Folder && path &&
          std::any_of(extra.begin(), extra.end(),
                      [&](const std::string& f) { return matching::inside(path->path, f); }))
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
