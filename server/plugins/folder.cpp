/*
 * Finds the plug-in folder and builds the sorted list of what is in it. Each subfolder goes to the
 * manifest reader together with its on/off state from the settings. A disabled plug-in stays in
 * the list with its flag off, so callers must check the flag themselves.
 */
#include "plugins/folder.h"

#include <algorithm>
#include <system_error>

#include "base/case.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "plugins/manifest.h"

namespace quorbelin::plugins::folder {

namespace fs = std::filesystem;

fs::path dir(const settings::Settings& settings) {
  if (settings.plugins_dir) {
    std::string_view chosen = unicode::trim(*settings.plugins_dir);
    if (!chosen.empty()) return fs::path(std::string(chosen));
  }
  const fs::path* config = CONFIG_DIR.get();
  return (config ? *config : fs::path()) / "plugins";
}

std::vector<types::Plugin> list(const settings::Settings& settings) {
  std::vector<types::Plugin> plugins;
  std::error_code error;
  fs::directory_iterator entries(dir(settings), error);
  if (error) return plugins;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    // Kept apart from the iterator's error, so one unreadable entry is skipped without ending the
    // walk.
    std::error_code status_error;
    if (!fs::is_directory(it->path(), status_error)) continue;  // follows symbolic links
    std::string id = utf8::make_valid(it->path().filename().string());
    bool enabled = std::find(settings.disabled_plugins.begin(), settings.disabled_plugins.end(), id) ==
                   settings.disabled_plugins.end();
    if (auto plugin = manifest::read_bundle(it->path(), enabled)) plugins.push_back(std::move(*plugin));
  }
  // Keys are lower-cased once and carry their index, since the records move only after sorting.
  // Comparing the key alone leaves equal names in listing order.
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < plugins.size(); ++i) keys.emplace_back(unicode::lower(plugins[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<types::Plugin> sorted;
  sorted.reserve(plugins.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(plugins[index]));
  return sorted;
}

}  // namespace quorbelin::plugins::folder
