/*
 * Turns two fixed pattern lists into command rules, allowing one and asking for the other, and
 * appends them to a person's settings once, with the `seeded` flag in those settings making later
 * calls do nothing.
 */
#include "permissions/defaults.h"

#include <array>
#include <string_view>

namespace quorbelin::permissions::defaults {

using types::Effect;
using types::PermissionKind;
using types::PermissionRule;

std::vector<PermissionRule> default_rules() {
  // The array size must follow the list: too many patterns fail to compile, too few leave empty
  // ones that become rules with no pattern.
  static constexpr std::array<std::string_view, 20> allow{
      "cd",    "ls",   "pwd",  "cat",  "head", "tail", "wc",         "grep",     "rg",      "echo",
      "which", "file", "stat", "tree", "du",   "df",   "git status", "git diff", "git log", "git show"};
  static constexpr std::array<std::string_view, 6> ask{"sudo",      "rm",        "git push",
                                                       "git reset", "git clean", "dd"};
  std::vector<PermissionRule> rules;
  rules.reserve(allow.size() + ask.size());
  auto add = [&](std::string_view pattern, Effect effect) {
    rules.push_back(
        {"default:" + std::string(pattern), PermissionKind::Command, std::string(pattern), effect});
  };
  for (auto p : allow) add(p, Effect::Allow);
  for (auto p : ask) add(p, Effect::Ask);
  return rules;
}

void seed(types::PermissionSettings& settings) {
  if (settings.seeded) return;
  settings.seeded = true;
  auto rules = default_rules();
  settings.everywhere.rules.insert(settings.everywhere.rules.end(), rules.begin(), rules.end());
}

}  // namespace quorbelin::permissions::defaults
