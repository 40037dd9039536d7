// The folder that the model-provider configuration files live in, set once at start-up by
// `Server::open` (the configuration folder) and read by the model-service configuration.
#pragma once

#include <filesystem>

#include "base/once.h"

namespace quorbelin::provider::api::config {

inline SetOnce<std::filesystem::path> DIR;

}  // namespace quorbelin::provider::api::config
