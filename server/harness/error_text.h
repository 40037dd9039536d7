// The one-line message for a model service's failed reply, shared by everything that talks to a
// model service: the built-in agent's requests, its picture descriptions and the model lists of
// the provider settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quorbelin::harness {

// The service's own error message (from its JSON error body, else the start of the body text),
// with the status and a hint for the statuses a person can act on: "Invalid key (401). Check the
// API key in Settings → API Providers.". Status 0 stands for no HTTP status, as for an error inside
// a stream; `body` is null when the body is no JSON.
std::string error_text(uint16_t status, const Json& body, std::string_view text);

}  // namespace quorbelin::harness
