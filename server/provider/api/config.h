// The model-service connections of the built-in agent's providers: the least the engine core needs
// (the configuration folder and `connection`), read from "providers.json" with the API key taken
// from the provider's key variable. To be replaced by the model API providers' own module, which
// adds the stored keys and header values of the secret stores.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/once.h"
#include "base/result.h"
#include "provider/types/types.h"

namespace quorbelin::provider::api::config {

// The folder of "providers.json"; set once by the engine at start-up. Unset, the file name stands
// alone (relative to the working folder).
extern SetOnce<std::filesystem::path> DIR;

// The service for a model choice ("provider id/model id", or none for the default model): an
// object with "baseUrl", "apiKey" (text or null), "headers" (name to value), "model", "provider",
// "preset" and "systemPrompt"; or the sentence saying why there is none.
Result<Json> connection(const std::optional<std::string>& model);

// STAND-IN, to be replaced with the rest of this module: the default model (none) and the
// configured providers' models as the picker's options (none).
std::optional<std::string> default_model();
std::vector<types::ModelOption> model_options();

}  // namespace quorbelin::provider::api::config
