// The model services the built-in agent talks to, as the person configures them: the provider
// records, their file "providers.json" in the API configuration folder, and the secrets that go
// with them (each provider's API key and header values).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/once.h"
#include "base/result.h"
#include "provider/types/types.h"

namespace quorbelin::provider::api::config {

// The preset of a provider made without one of the interface's presets.
inline std::string custom() { return "custom"; }

// One model a service offers; a null name shows the id.
struct ApiModel {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const ApiModel&) const = default;
};

// One extra HTTP header sent with every request to the service. In providers.json the value is
// always empty: the values live in the secret store.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Where a provider's API key was stored.
enum class KeyStore { Keychain, File };

// One configured model service. Field order is the order of the keys in every JSON form.
struct ApiProvider {
  std::string id;
  std::string name;
  std::string preset = custom();
  std::string base_url;
  bool enabled = true;
  std::vector<ApiModel> models;
  std::vector<Header> headers;
  std::optional<std::string> key_env;
  std::optional<KeyStore> key_store;
  std::optional<std::string> logo;
  std::string system_prompt;
  bool operator==(const ApiProvider&) const = default;
};

// What a save does with the provider's stored API key, tagged by "action" ("keep", "set", "clear").
struct KeepKey {
  bool operator==(const KeepKey&) const = default;
};
struct SetKey {
  std::string key;
  bool operator==(const SetKey&) const = default;
};
struct ClearKey {
  bool operator==(const ClearKey&) const = default;
};
using KeyChange = std::variant<KeepKey, SetKey, ClearKey>;

// The interface's request for a service's model list, possibly before the provider is saved.
struct ModelsQuery {
  std::string base_url;
  std::vector<Header> headers;
  std::optional<std::string> key;
  std::optional<std::string> key_env;
  std::optional<std::string> provider_id;
  bool operator==(const ModelsQuery&) const = default;
};

// A provider as the interface sees it: its keys, then whether a key source is recorded (a key
// variable or a stored key). The key itself is never part of it.
struct ProviderView : ApiProvider {
  bool has_key = false;
  bool operator==(const ProviderView&) const = default;
};

// The content of providers.json: the providers in the order the person sees them.
struct Config {
  std::vector<ApiProvider> providers;
  bool operator==(const Config&) const = default;
};

// ---- providers.json -------------------------------------------------------------------------

// The API configuration folder, which holds "providers.json" and "api-keys.json"; set once by the
// engine at start-up. Unset, the file names stand alone (relative to the working folder).
extern SetOnce<std::filesystem::path> DIR;
// `name` in the API configuration folder.
std::filesystem::path file(std::string_view name);

// Held by `save` and `remove` from before they read providers.json until after they wrote it, so
// that two saves never lose each other's provider. Guards no data; taken before the secret store's
// own lock.
extern std::mutex WRITE;

// The providers of providers.json. Never fails: a missing or unreadable file has none; a file that
// does not read as a `Config` is kept beside itself as ".bad", logged, and has none.
Config read_config();
// providers.json pretty-printed (two spaces, declared key order, no final line feed), written
// privately: whole or not at all, mode 0600.
Status write_config(const Config& config);

// Every provider in file order, header values put back, as the interface sees it.
std::vector<ProviderView> list();
// Checks and tidies a provider (name, base URL, key variable, headers, logo, models), then stores
// it under its id when one is stored with that id, else as a new provider at the end with a new id;
// applies the key change and moves the header values into the secret store. A header sent with an
// empty value keeps the value stored for its name. Fails with a sentence and changes nothing
// when a check fails, or when providers.json exists but cannot be read.
Result<ProviderView> save(ApiProvider provider, KeyChange key);
// Drops the provider with this id (if any) and its secrets, and rewrites providers.json.
Status remove(const std::string& id);

// The stored provider of a model option id ("provider id/model id") and the model id inside it
// (the text after the first "/", possibly empty). Disabled providers are found too.
struct Resolved {
  ApiProvider provider;
  std::string model;
};
std::optional<Resolved> resolve(std::string_view option);

// A new provider id made of the name: lower-case ASCII letters, digits and single "-", "provider"
// when nothing is left, with "-2", "-3"... appended while a stored provider has it.
std::string unique_id(std::string_view name, const std::vector<ApiProvider>& stored);

// The model options of the enabled providers, in order: "provider id/model id", labelled by the
// model's name (even an empty one), else its id.
std::vector<types::ModelOption> models(std::vector<ApiProvider> providers);
// The first model option of the stored providers, if any.
std::optional<std::string> default_model();

// ---- connections and model lists ---------------------------------------------------------------

// The service for a model choice ("provider id/model id", or none for the default model): an
// object with "apiKey" (text or null), "baseUrl", "headers" (name to value), "model", "preset",
// "provider" and "systemPrompt"; or the sentence saying why there is none.
Result<Json> connection(const std::optional<std::string>& model);

// How long one model list request may take as a whole; tests shorten it.
inline constexpr std::chrono::milliseconds kModelsTimeLimit{20000};
void set_models_time_limit(std::chrono::milliseconds limit);

// Asks the service of a query for its models (GET <base URL>/models), sorted by id. The key is the
// query's own, else its key variable's, else the stored key of the provider it names, but only when
// the query's base URL has that provider's scheme, host and port: a stored key never travels to
// another service.
Result<std::vector<ApiModel>> fetch_models(ModelsQuery query);

// ---- secrets ----------------------------------------------------------------------------------
//
// A secret is a string stored under an id: a provider's API key under its id, its header values
// (a JSON array of strings) under its id followed by ":headers", an MCP server's secrets under
// "mcp/" followed by its name. It lives in a process-wide cache, in the desktop's secret store
// (Secret Service), and in the private file "api-keys.json" when the secret store cannot take it.

// Every secret stored or read since the process started; the lock is held around single map
// operations only, never across a store call or a file access.
struct SecretCache {
  std::mutex mutex;
  std::map<std::string, std::string> values;
};
extern SecretCache KEYS;

// Stores the secret in the secret store, else in api-keys.json; says which took it. Fails only
// with the file's error sentence.
Result<KeyStore> store_secret(const std::string& id, const std::string& value);
// The secret from the cache, else the secret store, else api-keys.json.
std::optional<std::string> read_secret(const std::string& id);
// Removes the secret from all three places; failures are only logged.
void delete_secret(const std::string& id);

// The API key a provider's requests carry: its key variable's value (this process's, else the
// login shell's) when it names one, else its stored key from the store its "keyStore" names.
std::optional<std::string> key(const ApiProvider& provider);
// The provider with the stored header values put into its empty header values, by position.
ApiProvider with_headers(ApiProvider provider);

// Sets (a value given) or removes one member of api-keys.json under one process-wide lock; the file
// goes when its last member does. A file that exists but does not read as an object of strings is
// kept as "api-keys.json.bad" before it is replaced; one that cannot be read is never replaced.
Status set_file_key(const std::string& id, const std::optional<std::string>& value);
// The members of api-keys.json; empty when the file is missing or does not read as an object of
// strings.
std::map<std::string, std::string> read_file_keys();

}  // namespace quorbelin::provider::api::config

namespace quorbelin::json {
template <>
struct EnumInfo<provider::api::config::KeyStore> {
  using K = provider::api::config::KeyStore;
  static constexpr std::string_view name = "KeyStore";
  static constexpr std::array<EnumName<K>, 2> names{{{K::Keychain, "keychain", "Keychain"}, {K::File, "file", "File"}}};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::provider::api::config::ApiModel);
QUORBELIN_RECORD_DECL(quorbelin::provider::api::config::Header);
QUORBELIN_RECORD_DECL(quorbelin::provider::api::config::ApiProvider);
QUORBELIN_RECORD_DECL(quorbelin::provider::api::config::KeyChange);
QUORBELIN_RECORD_DECL(quorbelin::provider::api::config::ModelsQuery);
QUORBELIN_RECORD_DECL(quorbelin::provider::api::config::ProviderView);
QUORBELIN_RECORD_DECL(quorbelin::provider::api::config::Config);
