// The desktop's secret store (the Secret Service over D-Bus) as the model services' and MCP servers'
// secrets use it: one item per secret id, found by the attributes "service" (the application
// identifier), "username" ("api-provider:" followed by the id) and "target" ("default").
//
// Every call has a time limit: a store that does not answer in time (a keyring waiting on an unlock
// prompt nobody answers) counts as unavailable, like one that is not there at all.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorbelin::provider::api::keyring {

inline constexpr std::chrono::milliseconds kTimeLimit{5000};

// Changes the limit of every later call (tests shorten it).
void set_time_limit(std::chrono::milliseconds limit);

// Whether the secret store took the value.
bool store(const std::string& id, const std::string& value);
// The stored value; nullopt when there is none or the store cannot be asked.
std::optional<std::string> read(const std::string& id);
// Deletes the item; whether it was there or the store answered is not told.
void remove(const std::string& id);

}  // namespace quorbelin::provider::api::keyring
