// Stand-ins for two records that other modules own and that have not landed yet: the registered
// project (module `projects`) and the permission rules (module `permissions`). Each has the JSON
// form of its owner; settings.h names them only through the aliases `Project` and
// `PermissionSettings`, so replacing one is a change of that alias and the removal of its part here.
// TODO(settings): replace both when projects::Project and permissions::types::PermissionSettings land.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/codec.h"
#include "permissions/types.h"

namespace quorbelin::settings::standin {

struct Project {
  std::string id;    // a version 4 UUID
  std::string name;  // shown in the interface
  std::string path;  // the folder's absolute path
  bool operator==(const Project&) const = default;
};

struct PermissionRule {
  std::string id;
  permissions::types::PermissionKind kind = permissions::types::PermissionKind::Edit;
  std::string pattern;
  permissions::types::Effect effect = permissions::types::Effect::Allow;
  bool operator==(const PermissionRule&) const = default;
};

struct ScopeRules {
  std::map<permissions::types::PermissionKind, permissions::types::Effect> defaults;
  std::vector<PermissionRule> rules;
  bool operator==(const ScopeRules&) const = default;
};

struct PermissionSettings {
  ScopeRules everywhere;
  ScopeRules chats;
  std::map<std::string, ScopeRules> projects;
  bool seeded = false;
  bool operator==(const PermissionSettings&) const = default;
};

}  // namespace quorbelin::settings::standin

QUORBELIN_RECORD_DECL(quorbelin::settings::standin::Project);
QUORBELIN_RECORD_DECL(quorbelin::settings::standin::PermissionRule);
QUORBELIN_RECORD_DECL(quorbelin::settings::standin::ScopeRules);
QUORBELIN_RECORD_DECL(quorbelin::settings::standin::PermissionSettings);
