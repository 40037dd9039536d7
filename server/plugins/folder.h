// The plug-in folder and its listing. The configuration folder is set once at start-up by
// `Server::open` (a later setting is ignored); the listing is read from disk afresh at every call,
// never cached and never written.
#pragma once

#include <filesystem>
#include <vector>

#include "base/once.h"
#include "plugins/types.h"
#include "settings/settings.h"

namespace quorbelin::plugins::folder {

inline SetOnce<std::filesystem::path> CONFIG_DIR;

// The person's `pluginsDir` when it is not blank (trimmed, taken as it stands), else "plugins" in
// the configuration folder.
std::filesystem::path dir(const settings::Settings& settings);

// Every plug-in subfolder with a readable manifest, sorted by lower-cased name (folders whose names
// compare equal keep the listing's order). A missing or unreadable folder lists nothing; nothing
// here fails or logs.
std::vector<types::Plugin> list(const settings::Settings& settings);

}  // namespace quorbelin::plugins::folder
