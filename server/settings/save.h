// Saving the settings: which sections a save changed, and the save itself.
//
// The engine's `Server::save_settings` is `save_settings` below with the engine's store and its
// live effects (log levels, the logging facade, the turn runner) behind the two small interfaces, so the
// rules of a save hold whatever implements them:
//   - a save that the store refuses changes nothing: no level, no log line, no runner call;
//   - the projects belong to the project operations: a save orders them as the page asks but never
//     drops, renames or brings back a project because the page held an older copy of the record.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "settings/settings.h"

namespace quorbelin::settings {

// The top-level keys whose JSON values differ between two records, in ascending byte order of the
// keys ("agentPaths" before "agents"). Values compare deeply: members of objects in any order, an
// integer never equal to a float. The input-only keys never appear.
std::vector<std::string> changed_sections(const Settings& old_settings, const Settings& new_settings);

// The deep equality changed_sections applies to two JSON values: the same type (an integer never
// equals a float), objects with the same keys and equal values whatever their order, arrays equal
// element by element.
bool json_equal(const Json& a, const Json& b);

// The projects a save stores: the stored projects the page listed, as stored, in the page's order;
// then the stored projects the page did not list (added while it held an older copy), in their
// stored order. A project the store no longer has is not brought back.
std::vector<Project> merge_projects(const std::vector<Project>& stored, const std::vector<Project>& sent);

// What a save needs of the store.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Under the store's lock: applies `change` to a copy of the cached record, writes the copy in one
  // transaction and, once that committed, makes it the cached record. On a database failure the
  // cached record is unchanged and the result is "Database error: " and the database's message.
  // `change` must not call the store or the turn runner.
  virtual Status update_settings(const std::function<void(Settings&)>& change) = 0;
};

// What a save reaches beyond the store.
class SaveEffects {
 public:
  virtual ~SaveEffects() = default;
  // Hands the five levels to their logs: agents, window and imports to the debug logs, threads to
  // the chat logs, app to the application log and the logging facade's maximum level.
  virtual void apply_log_levels(const LoggingSettings& logging) = 0;
  // Logs one line at level info under `target`.
  virtual void log_info(std::string_view target, std::string_view line) = 0;
  // Decides every approval waiting in a running turn again with the stored rules.
  virtual void apply_rules() = 0;
  // Ends every agent process kept idle after its reply.
  virtual void retire_all_idle() = 0;
};

// Stores `next` as the settings and applies it: the log levels, the line "settings changed: " with
// the changed keys (at info, when the new application level lets info through), the waiting
// approvals decided again, and idle agents retired when the guarded permission rules or the system
// prompts changed. The store's refusal is returned as it is and nothing else happens.
Status save_settings(SettingsStore& store, SaveEffects& effects, Settings next);

}  // namespace quorbelin::settings
