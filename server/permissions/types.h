// The permission rule model: kinds of guarded action, what a rule does, where a rule lives, and
// references to rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"

namespace quorbelin::permissions::types {

// The kinds of guarded action, in the order in which a scope's defaults are written.
enum class PermissionKind : uint8_t { Edit, Command, Folder, Web, Mcp, Screen };

enum class Effect : uint8_t { Allow, Ask, Deny };

// Where a rule lives: everywhere, the chats that belong to no project, or one project.
struct PermissionScope {
  enum class Type : uint8_t { Everywhere, Chats, Project };
  Type type = Type::Everywhere;
  std::string project_id;  // only for Type::Project

  static PermissionScope everywhere() { return {}; }
  static PermissionScope chats() { return {Type::Chats, {}}; }
  static PermissionScope project(std::string id) { return {Type::Project, std::move(id)}; }
  bool operator==(const PermissionScope&) const = default;
};

// A rule by its id within a scope, or without an id the scope itself (its default settled it).
struct RuleRef {
  PermissionScope scope;
  std::optional<std::string> rule_id;
  bool operator==(const RuleRef&) const = default;
};

// The diagnostic form of a reference for the thread log, e.g.
// `RuleRef { scope: Project("p1"), rule_id: Some("r1") }`.
std::string diagnostic(const RuleRef& ref);

// One rule: what kind of request it applies to, what it covers and what it does with it. Ids are
// opaque; the built-in rules use "default:" followed by their pattern.
struct PermissionRule {
  std::string id;
  PermissionKind kind = PermissionKind::Command;
  std::string pattern;
  Effect effect = Effect::Ask;
  bool operator==(const PermissionRule&) const = default;
};

// The rules of one scope. The defaults map is ordered by kind, which is the order its keys are
// written in; a kind that is missing has no default in this scope.
struct ScopeRules {
  std::map<PermissionKind, Effect> defaults;
  std::vector<PermissionRule> rules;
  bool operator==(const ScopeRules&) const = default;
};

// The "permissions" section of the settings: the everywhere scope, the scope of chats without a
// project, one scope per project id, and whether the built-in rules have been added once.
struct PermissionSettings {
  ScopeRules everywhere;
  ScopeRules chats;
  std::map<std::string, ScopeRules> projects;
  bool seeded = false;
  bool operator==(const PermissionSettings&) const = default;
};

}  // namespace quorbelin::permissions::types

namespace quorbelin::json {
template <>
struct EnumInfo<permissions::types::PermissionKind> {
  using K = permissions::types::PermissionKind;
  static constexpr std::array<EnumName<K>, 6> names{{{K::Edit, "edit", "Edit"},
                                                     {K::Command, "command", "Command"},
                                                     {K::Folder, "folder", "Folder"},
                                                     {K::Web, "web", "Web"},
                                                     {K::Mcp, "mcp", "Mcp"},
                                                     {K::Screen, "screen", "Screen"}}};
};
template <>
struct EnumInfo<permissions::types::Effect> {
  using E = permissions::types::Effect;
  static constexpr std::array<EnumName<E>, 3> names{
      {{E::Allow, "allow", "Allow"}, {E::Ask, "ask", "Ask"}, {E::Deny, "deny", "Deny"}}};
};
template <>
struct EnumInfo<permissions::types::PermissionScope::Type> {
  using T = permissions::types::PermissionScope::Type;
  static constexpr std::array<EnumName<T>, 3> names{
      {{T::Everywhere, "everywhere", "Everywhere"}, {T::Chats, "chats", "Chats"}, {T::Project, "project", "Project"}}};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::permissions::types::PermissionScope);
QUORBELIN_RECORD_DECL(quorbelin::permissions::types::RuleRef);
QUORBELIN_RECORD_DECL(quorbelin::permissions::types::PermissionRule);
QUORBELIN_RECORD_DECL(quorbelin::permissions::types::ScopeRules);
QUORBELIN_RECORD_DECL(quorbelin::permissions::types::PermissionSettings);
