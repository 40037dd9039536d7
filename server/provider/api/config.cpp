#include "provider/api/config.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/json_members.h"
#include "base/unicode.h"
#include "system/fs.h"

namespace quorbelin::provider::api::config {

SetOnce<std::filesystem::path> DIR;

namespace {

// The providers of "providers.json", in file order; a missing or unreadable file has none.
std::vector<Json> providers() {
  std::filesystem::path path = DIR.get() ? *DIR.get() / "providers.json" : std::filesystem::path("providers.json");
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_object() || !(*parsed)["providers"].is_array()) return {};
  std::vector<Json> out;
  for (const auto& p : (*parsed)["providers"])
    if (p.is_object() && p.value("id", Json()).is_string()) out.push_back(p);
  return out;
}

bool enabled(const Json& provider) {
  auto it = provider.find("enabled");
  return it == provider.end() || !it->is_boolean() || it->get<bool>();
}

// The first model option of the enabled providers: "provider id/model id".
std::optional<std::string> default_model(const std::vector<Json>& all) {
  for (const auto& p : all) {
    if (!enabled(p) || !p.contains("models") || !p["models"].is_array()) continue;
    for (const auto& m : p["models"])
      if (m.is_object() && m.value("id", Json()).is_string()) return json::text_or(p, "id") + "/" + m["id"].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

Result<Json> connection(const std::optional<std::string>& model) {
  auto all = providers();
  std::optional<std::string> choice = model ? model : default_model(all);
  if (!choice) return fail("Add a model to an API provider in Settings → API Providers first");
  size_t slash = choice->find('/');
  const Json* provider = nullptr;
  if (slash != std::string::npos) {
    std::string id = choice->substr(0, slash);
    for (const auto& p : all)
      if (json::text_or(p, "id") == id) {
        provider = &p;
        break;
      }
  }
  if (!provider) return fail("No API provider has the model " + *choice);
  std::string name = json::text_or(*provider, "name");
  if (!enabled(*provider)) return fail(name + " is turned off in Settings → API Providers");
  std::string base = json::text_or(*provider, "baseUrl");
  if (!base.starts_with("https://") && !base.starts_with("http://"))
    return fail("The base URL must start with http:// or https://");

  Json key = nullptr;
  if (auto env = provider->find("keyEnv"); env != provider->end() && env->is_string()) {
    std::string variable = env->get<std::string>();
    const char* value = std::getenv(variable.c_str());
    if (!value || !*value) return fail(variable + " is not set, so " + name + " has no key");
    key = value;
  }
  Json headers = Json::object();
  if (auto list = provider->find("headers"); list != provider->end() && list->is_array())
    for (const auto& h : *list)
      if (h.is_object())
        headers[std::string(unicode::trim(json::text_or(h, "name")))] = std::string(unicode::trim(json::text_or(h, "value")));

  return Json{{"baseUrl", base},
              {"apiKey", key},
              {"headers", headers},
              {"model", choice->substr(slash + 1)},
              {"provider", name},
              {"preset", json::text_or(*provider, "preset", "custom")},
              {"systemPrompt", json::text_or(*provider, "systemPrompt")}};
}

// STAND-IN bodies: see the header.
std::optional<std::string> default_model() { return std::nullopt; }
std::vector<types::ModelOption> model_options() { return {}; }

}  // namespace quorbelin::provider::api::config
