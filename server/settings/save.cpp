/*
 * Works out which sections differ between two settings records and carries a save through from the
 * merge of projects to its effects. Records are compared as the JSON they are written as, so a key
 * the writer leaves out cannot count as a change. The comparing happens inside the callback handed
 * to the store, and its results leave through captured locals that are read once the store has
 * succeeded.
 */
#include "settings/save.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/record.h"
#include "permissions/decide.h"

namespace quorbelin::settings {
namespace {

constexpr std::string_view log_target = "quorbelin_server::settings";

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  // The JSON library gives signed and unsigned integers different types, so integers are compared
  // by value ahead of the type check. Signs come first because -1 read as uint64_t would equal
  // 18446744073709551615.
  if (a.is_number_integer() && b.is_number_integer()) {
    bool a_negative = !a.is_number_unsigned() && a.get<int64_t>() < 0;
    bool b_negative = !b.is_number_unsigned() && b.get<int64_t>() < 0;
    if (a_negative != b_negative) return false;
    return a_negative ? a.get<int64_t>() == b.get<int64_t>() : a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      // NaN differs from itself under ==, so without the second test an untouched value would
      // count as changed.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Json::value_t::array: {
      const auto& xs = *a.get_ptr<const Json::array_t*>();
      const auto& ys = *b.get_ptr<const Json::array_t*>();
      return std::equal(xs.begin(), xs.end(), ys.begin(), ys.end(), json_equal);
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // With equal sizes, finding each key of `a` in `b` proves the key sets equal, so `b` needs
      // no walk of its own.
      for (const auto& [key, value] : a.items()) {
        auto it = b.find(key);
        if (it == b.end() || !json_equal(value, *it)) return false;
      }
      return true;
    }
    default:
      return a == b;  // null, boolean, string
  }
}

std::vector<std::string> changed_sections(const Settings& old_settings, const Settings& new_settings) {
  Json before = json::to_value(old_settings);
  Json after = json::to_value(new_settings);
  if (!before.is_object() || !after.is_object()) return {};
  std::vector<std::string> keys;
  for (const auto& [key, value] : after.items()) {
    auto it = before.find(key);
    if (it == before.end() || !json_equal(*it, value)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<Project> merge_projects(const std::vector<Project>& stored, const std::vector<Project>& sent) {
  std::vector<Project> merged;
  std::unordered_set<std::string> placed;
  for (const auto& project : sent) {
    auto it =
        std::find_if(stored.begin(), stored.end(), [&](const Project& p) { return p.id == project.id; });
    // An id the store lacks stops at the first test and is never marked as placed. What is pushed
    // is the stored project, so a name or path sent by the page is ignored.
    if (it != stored.end() && placed.insert(it->id).second) merged.push_back(*it);
  }
  for (const auto& project : stored)
    if (placed.insert(project.id).second) merged.push_back(project);
  return merged;
}

Status save_settings(SettingsStore& store, SaveEffects& effects, Settings next) {
  // Everything compared is compared with the record the save replaces, under the store's lock, so
  // that the log line and the retiring of agents describe exactly what was stored.
  std::vector<std::string> changed;
  bool guards_same = true;
  bool prompts_same = true;
  auto change = [&](Settings& current) {
    Settings stored = next;
    stored.projects = merge_projects(current.projects, next.projects);
    guards_same = permissions::decide::same_guards(current.permissions, stored.permissions);
    prompts_same = current.system_prompts == stored.system_prompts;
    changed = changed_sections(current, stored);
    // Comes last, since the comparisons above still need the old record.
    current = std::move(stored);
  };
  TRY(store.update_settings(change));

  // Only now that the store holds the record does it take effect.
  effects.apply_log_levels(next.logging);
  // More verbose levels compare greater: debug passes this test, warning does not.
  if (!changed.empty() && next.logging.app >= LogLevel::Info) {
    std::string line = "settings changed: ";
    for (size_t i = 0; i < changed.size(); ++i) {
      if (i) line += ", ";
      line += changed[i];
    }
    effects.log_info(log_target, line);
  }
  effects.apply_rules();
  if (!guards_same || !prompts_same) effects.retire_all_idle();
  return {};
}

}  // namespace quorbelin::settings
