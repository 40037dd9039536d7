// The secrets of the model services: the process-wide cache, the secret store and api-keys.json.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/utf8.h"
#include "logging/core/log.h"
#include "provider/api/config.h"
#include "provider/api/keyring.h"
#include "system/environment.h"
#include "system/fs.h"
#include "system/os_error.h"

namespace quorbelin::provider::api::config {

// Values are held by secret id: a provider's id for its key, and that id plus ":headers" for its
// header values. An entry is used until it is replaced or erased, so a change made to the stores
// from outside goes unnoticed while it is cached.
SecretCache KEYS;

namespace fs = system::fs;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::provider::api::config";
constexpr std::string_view kKeysFile = "api-keys.json";

// Serialises the read-change-write of api-keys.json: a provider's save and an MCP server's save at
// the same moment must both keep their secret.
std::mutex FILE_WRITE;

// Returns a copy, so the lock is released before the caller goes on to a keyring call that may
// take seconds.
std::optional<std::string> cached(const std::string& id) {
  std::lock_guard lock(KEYS.mutex);
  auto it = KEYS.values.find(id);
  if (it == KEYS.values.end()) return std::nullopt;
  return it->second;
}

void cache(const std::string& id, const std::string& value) {
  std::lock_guard lock(KEYS.mutex);
  KEYS.values.insert_or_assign(id, value);
}

Result<std::map<std::string, std::string>> parse_keys(const std::string& text) {
  if (!utf8::is_valid(text)) return fail("invalid UTF-8");
  return json::from_text<std::map<std::string, std::string>>(text);
}

}  // namespace

// A missing, unreadable or undecodable file gives an empty map. Nothing should be written back on
// the strength of this result; set_file_key reads the file itself to tell these cases apart.
std::map<std::string, std::string> read_file_keys() {
  auto bytes = fs::read_existing(file(kKeysFile));
  if (!bytes || !*bytes) return {};
  auto members = parse_keys(**bytes);
  return members ? std::move(*members) : std::map<std::string, std::string>{};
}

// Sets the member, or removes it when value is nullopt. A call that changes nothing returns before
// touching the disk, so removing an id from an undecodable file leaves that file in place.
Status set_file_key(const std::string& id, const std::optional<std::string>& value) {
  std::lock_guard lock(FILE_WRITE);
  std::filesystem::path path = file(kKeysFile);
  auto bytes = fs::read_existing(path);
  // Going on with an empty map here would overwrite every other key in the file.
  if (!bytes) return fail(fmt::format("Could not read {}: {}", path.native(), bytes.error()));
  std::map<std::string, std::string> members;
  std::optional<std::string> bad;  // why the file does not read, when it does not
  if (*bytes) {
    auto parsed = parse_keys(**bytes);
    if (parsed) members = std::move(*parsed);
    else bad = parsed.error();
  }
  if (value) {
    auto [it, added] = members.try_emplace(id, *value);
    if (!added) {
      if (it->second == *value) return {};
      it->second = *value;
    }
  } else if (members.erase(id) == 0) {
    return {};
  }
  // What the file held is not lost with it: it may be a hand-edited file with every other key.
  if (bad) TRY(fs::set_aside(path, **bytes, *bad));
  if (members.empty()) {
    // The last member takes the file with it. A file that is already gone counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system::last_os_error());
    return {};
  }
  // With the replace handler, invalid UTF-8 in a value is written as a replacement character; the
  // library's default would throw.
  return fs::write_private(path, json::to_value(members).dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<KeyStore> store_secret(const std::string& id, const std::string& value) {
  cache(id, value);
  if (keyring::store(id, value)) {
    // The keyring has the value now, so an older copy must not stay behind in the file.
    TRY(set_file_key(id, std::nullopt));
    return KeyStore::Keychain;
  }
  TRY(set_file_key(id, value));
  return KeyStore::File;
}

// Tries the cache, the keyring, then the file, without needing to know which store was chosen. A
// miss is not cached, so the next call asks again.
std::optional<std::string> read_secret(const std::string& id) {
  if (auto value = cached(id)) return value;
  auto value = keyring::read(id);
  if (!value) {
    auto members = read_file_keys();
    auto it = members.find(id);
    if (it == members.end()) return std::nullopt;
    value = std::move(it->second);
  }
  cache(id, *value);
  return value;
}

// Clears all three places. The cache lock ends with its block, before the slow keyring call, and a
// file failure is logged but not returned.
void delete_secret(const std::string& id) {
  {
    std::lock_guard lock(KEYS.mutex);
    KEYS.values.erase(id);
  }
  keyring::remove(id);
  if (auto removed = set_file_key(id, std::nullopt); !removed)
    logging::log(logging::LogLevel::Warning, kTarget,
                 fmt::format("failed to remove an API secret from {}: {}", kKeysFile, removed.error()));
}

std::optional<std::string> key(const ApiProvider& provider) {
  // A named variable decides alone: the stored key is not tried when it has no value. An empty or
  // non-UTF-8 value in this process counts as unset and leads to login_var.
  if (provider.key_env) {
    const char* own = std::getenv(provider.key_env->c_str());
    if (own && *own && utf8::is_valid(own)) return std::string(own);
    return system::environment::login_var(*provider.key_env);
  }
  if (auto value = cached(provider.id)) return value;
  std::optional<std::string> value;
  // Unlike read_secret, this asks only the store recorded for the provider; with none recorded
  // there is no key.
  if (provider.key_store == KeyStore::Keychain) {
    value = keyring::read(provider.id);
  } else if (provider.key_store == KeyStore::File) {
    auto members = read_file_keys();
    if (auto it = members.find(provider.id); it != members.end()) value = std::move(it->second);
  }
  if (value) cache(provider.id, *value);
  return value;
}

ApiProvider with_headers(ApiProvider provider) {
  // Also true for an empty list, so providers with nothing to fill in cost no keyring call.
  if (std::ranges::none_of(provider.headers, [](const Header& h) { return h.value.empty(); })) return provider;
  auto stored = read_secret(provider.id + ":headers");
  if (!stored) return provider;
  auto values = json::from_text<std::vector<std::string>>(*stored);
  if (!values) return provider;
  // Matches by position and fills only empty values: stored ["x","y"] with headers A "" and B
  // "new" gives A "x" and leaves B. If the lengths differ, the shorter one ends the loop.
  for (size_t i = 0; i < provider.headers.size() && i < values->size(); ++i)
    if (provider.headers[i].value.empty()) provider.headers[i].value = std::move((*values)[i]);
  return provider;
}

}  // namespace quorbelin::provider::api::config
