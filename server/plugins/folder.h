// The plug-in configuration folder, set once at start-up by `Server::open` (the configuration
// folder; a later setting is ignored). The plug-in listing under it comes with the plug-in
// subsystem.
#pragma once

#include <filesystem>

#include "base/once.h"

namespace quorbelin::plugins::folder {

inline SetOnce<std::filesystem::path> CONFIG_DIR;

}  // namespace quorbelin::plugins::folder
