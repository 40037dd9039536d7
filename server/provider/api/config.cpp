/*
 * Keeps the configured API providers in providers.json and turns them into model options,
 * connection settings and model list requests. A save is tidied first, then merged under WRITE
 * with the providers just loaded; secrets go to the secret store, and the file keeps header names
 * with empty values. Readers take no lock and start from `read_config`, which treats an unreadable
 * file as empty, while changes use `load`, which reports it, so that a save cannot wipe providers
 * it failed to read. `connection` puts the secrets back for a request, whereas `view_of` blanks
 * header values before a provider goes to the interface.
 */
#include "provider/api/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/record.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "harness/error_text.h"
#include "system/fs.h"
#include "system/http.h"

namespace quorbelin::json {
using namespace provider::api::config;

template <>
struct RecordInfo<ApiModel> {
  static constexpr std::string_view name = "ApiModel";
  static constexpr auto fields = std::make_tuple(required("id", &ApiModel::id), field("name", &ApiModel::name));
};

// The value must be present when read even though providers.json holds it as an empty string.
template <>
struct RecordInfo<Header> {
  static constexpr std::string_view name = "Header";
  static constexpr auto fields = std::make_tuple(required("name", &Header::name), required("value", &Header::value));
};

// Every key is written every time, absent values as null; only "id", "name" and "baseUrl" must be
// there when read.
template <>
struct RecordInfo<ApiProvider> {
  static constexpr std::string_view name = "ApiProvider";
  static constexpr auto fields = std::make_tuple(
      required("id", &ApiProvider::id), required("name", &ApiProvider::name), field("preset", &ApiProvider::preset),
      required("baseUrl", &ApiProvider::base_url), field("enabled", &ApiProvider::enabled),
      field("models", &ApiProvider::models), field("headers", &ApiProvider::headers),
      field("keyEnv", &ApiProvider::key_env), field("keyStore", &ApiProvider::key_store),
      field("logo", &ApiProvider::logo), field("systemPrompt", &ApiProvider::system_prompt));
};

template <>
struct RecordInfo<KeepKey> {
  static constexpr std::string_view name = "KeepKey";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct RecordInfo<SetKey> {
  static constexpr std::string_view name = "SetKey";
  static constexpr auto fields = std::make_tuple(required("key", &SetKey::key));
};
template <>
struct RecordInfo<ClearKey> {
  static constexpr std::string_view name = "ClearKey";
  static constexpr auto fields = std::make_tuple();
};
// The tags stand in the order of the variant's alternatives (KeepKey, SetKey, ClearKey); a new
// alternative needs its tag at the same position.
template <>
struct UnionInfo<KeyChange> {
  static constexpr std::string_view name = "KeyChange";
  static constexpr std::string_view tag_key = "action";
  static constexpr std::array<std::string_view, 3> tags{"keep", "set", "clear"};
};

// Only the page writes it, and may leave out every key but "baseUrl".
template <>
struct RecordInfo<ModelsQuery> {
  static constexpr std::string_view name = "ModelsQuery";
  static constexpr auto fields = std::make_tuple(
      required("baseUrl", &ModelsQuery::base_url), skip_empty("headers", &ModelsQuery::headers),
      skip_none("key", &ModelsQuery::key), skip_none("keyEnv", &ModelsQuery::key_env),
      skip_none("providerId", &ModelsQuery::provider_id));
};

// The provider's keys in their order, then "hasKey".
template <>
struct RecordInfo<ProviderView> {
  static constexpr std::string_view name = "ProviderView";
  // Built from the provider's own list, so a key added to ApiProvider's record appears in what the
  // interface receives as well. Anything secret must be blanked in `view_of`.
  static constexpr auto fields =
      std::tuple_cat(RecordInfo<ApiProvider>::fields, std::make_tuple(field("hasKey", &ProviderView::has_key)));
};

template <>
struct RecordInfo<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::make_tuple(field("providers", &Config::providers));
};

}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::provider::api::config::ApiModel);
QUORBELIN_RECORD_DEF(quorbelin::provider::api::config::Header);
QUORBELIN_RECORD_DEF(quorbelin::provider::api::config::ApiProvider);
QUORBELIN_RECORD_DEF(quorbelin::provider::api::config::KeyChange);
QUORBELIN_RECORD_DEF(quorbelin::provider::api::config::ModelsQuery);
QUORBELIN_RECORD_DEF(quorbelin::provider::api::config::ProviderView);
QUORBELIN_RECORD_DEF(quorbelin::provider::api::config::Config);

namespace quorbelin::provider::api::config {

SetOnce<std::filesystem::path> DIR;
std::mutex WRITE;

namespace stdfs = std::filesystem;
namespace fs = system::fs;
using unicode::trim;

namespace {

// 256 * 1024, measured on the whole data URL and not on the picture: in Base64, 196608 bytes of
// image already fill it before the prefix is counted.
constexpr size_t kLogoLimit = 262144;
const char* const kBadUrl = "The base URL must start with http:// or https://";

// Looks at the scheme alone and in lower case; whether a host follows is not checked.
bool web_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Lets "/models" be appended with a single slash: a base ending in "/v1//" becomes one ending in
// "/v1".
std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// providers.json as read for a change: the stored providers, or a sentence when the file exists
// but cannot be read (a change would otherwise replace providers it never saw).
Result<Config> load() {
  stdfs::path path = file("providers.json");
  auto bytes = fs::read_existing(path);
  if (!bytes) return fail(fmt::format("Could not read {}: {}", path.native(), bytes.error()));
  // A missing file is no failure: the first save starts from an empty list and creates it.
  if (!*bytes) return Config{};
  // The bytes are checked before parsing, so that a badly encoded file gets its own reason and is
  // set aside like one that does not parse.
  auto parsed = utf8::is_valid(**bytes) ? json::from_text<Config>(**bytes) : Result<Config>(fail("invalid UTF-8"));
  if (parsed) return std::move(*parsed);
  (void)fs::set_aside(path, **bytes, parsed.error());
  return Config{};
}

ProviderView view_of(ApiProvider provider) {
  ProviderView view;
  // Moves the provider into the base part of the view and leaves `has_key` to be worked out below.
  static_cast<ApiProvider&>(view) = std::move(provider);
  // Tells that a source is recorded, not that it yields a key: a named variable that is not set
  // still counts.
  view.has_key = view.key_env.has_value() || view.key_store.has_value();
  // Header values are secrets: only their names leave the engine.
  for (auto& h : view.headers) h.value.clear();
  return view;
}

// The checks and tidying that need no stored data; the first failing check is reported.
Status tidy(ApiProvider& p) {
  p.name = std::string(trim(p.name));
  // Spaces go first, since a trailing one would hide the slashes from the second step.
  p.base_url = without_trailing_slashes(trim(p.base_url));
  if (p.name.empty()) return fail("Give the provider a name");
  if (!web_url(p.base_url)) return fail(kBadUrl);
  // Accepts the name as written in a shell: " $MY_KEY " becomes "MY_KEY", and "$" alone counts as
  // no variable.
  if (p.key_env) {
    std::string_view name = trim(*p.key_env);
    while (name.starts_with('$')) name.remove_prefix(1);
    // `name` points into the text being replaced; the new string is complete before the assignment
    // touches it.
    p.key_env = name.empty() ? std::nullopt : std::optional<std::string>(name);
  }
  // Must come before the prefix check, which would refuse an empty logo instead of reading it as
  // none.
  if (p.logo && p.logo->empty()) p.logo.reset();
  if (p.logo && (!p.logo->starts_with("data:image/") || p.logo->size() > kLogoLimit))
    return fail("The logo must be an image under 256 KB");
  std::vector<ApiModel> models;
  std::set<std::string> seen;
  // The first model with an id wins and the order stays. Ids are compared and kept untrimmed, so
  // "a" and " a" are two models; the set takes its own copy of the id before the model is moved.
  for (auto& m : p.models)
    if (!trim(m.id).empty() && seen.insert(m.id).second) models.push_back(std::move(m));
  p.models = std::move(models);
  return {};
}

// Atomic, so that the limit can be changed while another thread starts a request.
std::atomic<int64_t> MODELS_LIMIT_MS{kModelsTimeLimit.count()};

// The key a model list request carries; see fetch_models.
std::optional<std::string> query_key(const ModelsQuery& query, std::string_view base) {
  // A blank key counts as none given and falls through to the next source.
  if (query.key && !trim(*query.key).empty()) return std::string(trim(*query.key));
  if (query.key_env && !trim(*query.key_env).empty()) {
    // A throwaway provider that lets `key` look up the variable. Its answer is final: if the
    // variable has no value, the stored key is not tried.
    ApiProvider alone;
    alone.id = custom();
    alone.key_env = query.key_env;
    return key(alone);
  }
  if (!query.provider_id) return std::nullopt;
  for (auto& p : read_config().providers) {
    if (p.id != *query.provider_id) continue;
    auto stored = system::http::origin(p.base_url);
    // Another path on the same service still gets the key, another port does not. Without the
    // first test, two addresses that have no origin could pass as equal.
    if (!stored || stored != system::http::origin(base)) return std::nullopt;
    // With the variable removed, `key` goes to the stored key; the variable recorded for the
    // provider plays no part in a query.
    p.key_env.reset();
    return key(p);
  }
  return std::nullopt;
}

}  // namespace

stdfs::path file(std::string_view name) { return DIR.get() ? *DIR.get() / name : stdfs::path(name); }

Config read_config() {
  // The load error is dropped here, so a caller that means to write back must use `load` itself.
  auto config = load();
  return config ? std::move(*config) : Config{};
}

Status write_config(const Config& config) {
  // Non-ASCII text is written as it is, and invalid UTF-8 is replaced; with the library's default
  // handler `dump` would throw on it.
  std::string text = json::to_value(config).dump(2, ' ', false, Json::error_handler_t::replace);
  return fs::write_private(file("providers.json"), text);
}

std::vector<ProviderView> list() {
  std::vector<ProviderView> out;
  // The loop's range keeps the temporary Config alive to the end, so its providers can be moved
  // out.
  for (auto& p : read_config().providers) out.push_back(view_of(std::move(p)));
  return out;
}

Result<ProviderView> save(ApiProvider provider, KeyChange change) {
  // Runs before the lock and the read, so a refused provider touches neither the file nor the
  // secrets.
  TRY(tidy(provider));

  std::lock_guard lock(WRITE);
  Config config = TRY(load());
  // This iterator is used again near the end, so nothing may add to or remove from
  // `config.providers` in between.
  auto stored = std::ranges::find(config.providers, provider.id, &ApiProvider::id);
  if (stored != config.providers.end()) {
    // Where the key lives is taken from the file and not from the caller, who could otherwise name
    // a store that holds none.
    provider.key_store = stored->key_store;
    // A header sent back empty keeps the value stored for its name: the interface never sees the
    // values, so it cannot send them back.
    ApiProvider before = with_headers(*stored);
    for (auto& h : provider.headers) {
      if (!trim(h.value).empty()) continue;
      // Names are matched trimmed but with their case. A header renamed while its value is blank
      // finds no match and ends up without a value.
      auto same = std::ranges::find(before.headers, trim(h.name), [](const Header& b) { return trim(b.name); });
      if (same != before.headers.end()) h.value = same->value;
    }
  } else {
    // The id sent by the caller is dropped for a new provider, and with it any claim to a stored
    // key, since nothing has been stored under the new id.
    provider.id = unique_id(provider.name, config.providers);
    provider.key_store.reset();
  }

  // `headers` and `values` grow together, because `with_headers` pairs them by position later.
  // From A=1, a nameless header with 2, and B without a value come the names A, B and the values
  // "1", "".
  std::vector<Header> headers;
  std::vector<std::string> values;
  bool any_value = false;
  for (auto& h : provider.headers) {
    std::string name(trim(h.name));
    if (name.empty()) continue;
    values.emplace_back(trim(h.value));
    any_value = any_value || !values.back().empty();
    headers.push_back({std::move(name), ""});
  }
  provider.headers = std::move(headers);

  // KeepKey matches neither branch, and a blank SetKey changes nothing either. The secret is
  // stored before the file is written, because the record has to say which store took it.
  if (const auto* set = std::get_if<SetKey>(&change)) {
    std::string_view key = trim(set->key);
    if (!key.empty()) provider.key_store = TRY(store_secret(provider.id, std::string(key)));
  } else if (std::holds_alternative<ClearKey>(change)) {
    delete_secret(provider.id);
    provider.key_store.reset();
  }
  std::string header_id = provider.id + ":headers";
  // One value is enough to store the whole list, blanks included, so that the positions hold; with
  // none left the old entry must go.
  if (any_value) TRY(store_secret(header_id, json::to_text(values)));
  else delete_secret(header_id);

  // A known provider keeps its place in the person's order, a new one goes to the end.
  if (stored != config.providers.end()) *stored = provider;
  else config.providers.push_back(provider);
  TRY(write_config(config));
  return view_of(std::move(provider));
}

Status remove(const std::string& id) {
  std::lock_guard lock(WRITE);
  // A file that cannot be read ends the removal here, with the secrets still in place.
  Config config = TRY(load());
  // An unknown id erases nothing, yet the file is still rewritten and the secrets under that id
  // are still deleted.
  std::erase_if(config.providers, [&](const ApiProvider& p) { return p.id == id; });
  delete_secret(id);
  delete_secret(id + ":headers");
  return write_config(config);
}

std::optional<Resolved> resolve(std::string_view option) {
  // The first slash is the right one because `unique_id` never puts one into an id, while model
  // ids may have them: "acme/org/m1" gives provider "acme" and model "org/m1".
  size_t slash = option.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view id = option.substr(0, slash);
  // The model part is not compared with the provider's list, so a model removed from it still
  // resolves.
  for (auto& p : read_config().providers)
    if (p.id == id) return Resolved{std::move(p), std::string(option.substr(slash + 1))};
  return std::nullopt;
}

std::string unique_id(std::string_view name, const std::vector<ApiProvider>& stored) {
  // Only ASCII letters and digits survive, so of the full lower-casing only the characters whose
  // lower case holds one matter: the Kelvin sign (k) and the dotted capital I (i and a mark).
  std::string id;
  bool gap = false;
  // A hyphen is written only once a further character follows, which rules out leading, trailing
  // and doubled ones: "My  API (EU)" becomes "my-api-eu".
  auto put = [&](char c) {
    if (gap && !id.empty()) id.push_back('-');
    gap = false;
    id.push_back(c);
  };
  for (size_t i = 0; i < name.size();) {
    size_t n = 1;
    // An ASCII byte stands for itself; for anything else `decode` sets `n` to the bytes to step
    // over.
    char32_t c = static_cast<unsigned char>(name[i]) < 0x80 ? static_cast<unsigned char>(name[i])
                                                            : unicode::decode(name, i, n);
    i += n;
    if (c < 0x80 && std::isalnum(static_cast<int>(c))) put(unicode::lower_ascii(static_cast<char>(c)));
    else if (c == 0x212A) put('k');
    else if (c == 0x130) put('i'), gap = true;
    else gap = true;
  }
  if (id.empty()) id = "provider";
  auto taken = [&](const std::string& candidate) {
    return std::ranges::any_of(stored, [&](const ApiProvider& p) { return p.id == candidate; });
  };
  if (!taken(id)) return id;
  // Ends because the stored list is finite: with "acme" and "acme-2" taken the result is "acme-3".
  for (size_t n = 2;; ++n)
    if (std::string candidate = fmt::format("{}-{}", id, n); !taken(candidate)) return candidate;
}

std::vector<types::ModelOption> models(std::vector<ApiProvider> providers) {
  std::vector<types::ModelOption> out;
  for (auto& p : providers) {
    if (!p.enabled) continue;
    // Names can be moved out since the providers were passed by value; the id is copied when it
    // serves as the label.
    for (auto& m : p.models)
      out.push_back({.id = p.id + "/" + m.id, .label = m.name ? std::move(*m.name) : m.id});
  }
  return out;
}

std::optional<std::string> default_model() {
  auto options = models(read_config().providers);
  if (options.empty()) return std::nullopt;
  return options.front().id;
}

Result<Json> connection(const std::optional<std::string>& model) {
  // Without a choice the first model of an enabled provider is taken. A model chosen by name may
  // belong to a disabled one, which is refused below with its own sentence.
  std::optional<std::string> choice = model ? model : default_model();
  if (!choice) return fail("Add a model to an API provider in Settings → API Providers first");
  auto found = resolve(*choice);
  if (!found) return fail("No API provider has the model " + *choice);
  ApiProvider& p = found->provider;
  if (!p.enabled) return fail(p.name + " is turned off in Settings → API Providers");
  // Checked again because providers read from the file have not passed through `tidy`.
  if (!web_url(p.base_url)) return fail(kBadUrl);
  p = with_headers(std::move(p));
  auto api_key = key(p);
  // A missing key is an error only when a variable was named for it; otherwise "apiKey" is null
  // and the service is used without one.
  if (!api_key && p.key_env) return fail(fmt::format("{} is not set, so {} has no key", *p.key_env, p.name));
  Json headers = Json::object();
  // Header names are object keys here, so of two headers with the same trimmed name the later
  // value stays.
  for (const auto& h : p.headers) headers[std::string(trim(h.name))] = std::string(trim(h.value));
  return Json{{"apiKey", api_key ? Json(*api_key) : Json(nullptr)},
              {"baseUrl", p.base_url},
              {"headers", std::move(headers)},
              {"model", std::move(found->model)},
              {"preset", p.preset},
              {"provider", p.name},
              {"systemPrompt", p.system_prompt}};
}

void set_models_time_limit(std::chrono::milliseconds limit) { MODELS_LIMIT_MS = limit.count(); }

Result<std::vector<ApiModel>> fetch_models(ModelsQuery query) {
  std::string base = without_trailing_slashes(trim(query.base_url));
  if (!web_url(base)) return fail(kBadUrl);
  system::http::Headers headers;
  // The key's header is added first and the query's headers follow it; they are appended, not
  // merged by name.
  if (auto api_key = query_key(query, base)) headers.emplace_back("Authorization", "Bearer " + *api_key);
  for (const auto& h : query.headers) headers.emplace_back(trim(h.name), trim(h.value));
  auto reply = system::http::send({.method = "GET",
                                   .url = base + "/models",
                                   .headers = std::move(headers),
                                   .limit = std::chrono::milliseconds(MODELS_LIMIT_MS.load())});
  if (!reply) return fail(fmt::format("Could not reach {}: {}", base, reply.error()));
  // Repaired first, because invalid UTF-8 would make the parse fail. A body that is not JSON
  // becomes null, and the error sentences below can still draw on its text.
  std::string text = utf8::make_valid(reply->body);
  auto parsed = json::parse(text);
  Json body = parsed ? std::move(*parsed) : Json(nullptr);
  if (reply->status < 200 || reply->status > 299)
    return fail(harness::error_text(static_cast<uint16_t>(reply->status), body, text));

  // Points into `body`, which must stay unchanged while the list is read. "data" wins over
  // "models", unless it is not an array.
  const Json* list = nullptr;
  for (const char* key : {"data", "models"})
    if (!list && body.is_object() && body.contains(key) && body[key].is_array()) list = &body[key];
  if (!list)
    return fail(fmt::format("{}/models returned no model list: {} Local servers such as LM Studio serve models under "
                            "/v1; check the base URL.",
                            base, harness::error_text(0, body, text)));
  std::vector<ApiModel> out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    // The first of the two keys that holds a text is used: {"id": 7, "name": "m"} gives "m", and
    // an entry with neither is skipped.
    for (const char* key : {"id", "name"}) {
      auto it = item.find(key);
      if (it != item.end() && it->is_string()) {
        out.push_back({it->get<std::string>(), std::nullopt});
        break;
      }
    }
  }
  // Sorted by bytes, so upper case comes before lower case ("B" before "a"); repeated ids are
  // kept.
  std::ranges::stable_sort(out, std::less<>{}, &ApiModel::id);
  return out;
}

}  // namespace quorbelin::provider::api::config
