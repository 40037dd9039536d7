/*
 * Gathers what the settings screens show about an installed `claude`. The version and the
 * diagnostic texts come from running the program, while models and feature flags are read from
 * files it left on disk. Nothing is kept between calls, so each one looks up the program or reads
 * the files again. info() joins these parts and fails only when no program is found; any other
 * part that cannot be had keeps a default.
 */
#include "provider/claude/cli.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

#include "base/json_members.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "provider/claude/config.h"
#include "provider/locate.h"
#include "provider/mcp/wire.h"

namespace quorbelin::provider::claude::cli {

namespace stdfs = std::filesystem;

namespace {

// Serves as a byte limit when deciding whether to shorten, and as a character limit when cutting a
// string.
constexpr size_t kShortValue = 40;

// The result points into `value`, so it must not outlive it or be used after it is moved. Testing
// contains() first keeps at() from throwing on a missing path.
const Json* at_pointer(const Json& value, const char* pointer) {
  Json::json_pointer p(pointer);
  if (!value.contains(p)) return nullptr;
  return &value.at(p);
}

std::optional<Json> read_json(const stdfs::path& path) {
  auto text = mcp::wire::read_file(path.string());
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<stdfs::path> binary() { return locate::located_or(types::AgentKind::Claude, "claude"); }

Result<types::ClaudeInfo> info() {
  auto program = binary();
  if (!program) return fail(std::string(kNotInstalled));
  types::ClaudeInfo out;
  // The path goes into JSON later, which needs valid UTF-8; the run below uses the native bytes.
  out.path = utf8::make_valid(program->native());
  out.version = "unknown";
  if (auto printed = cli_info::run(program->native(), {"--version"})) {
    std::string_view first(*printed);
    // Without a newline find() gives npos, and substr then keeps the whole output.
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    out.version = std::string(unicode::trim(first));
  }
  // A missing or broken user file leaves the features empty instead of failing the call.
  if (auto flags = features()) out.features = std::move(*flags);
  out.models = models();
  return out;
}

std::vector<types::ClaudeModel> models() {
  auto folder = config::home();
  if (!folder) return {};
  std::error_code ec;
  // With an error code, a missing folder ends in an empty list instead of an exception.
  stdfs::directory_iterator entries(*folder / "cache" / "model-catalog", ec);
  if (ec) return {};
  std::optional<Json> chosen;
  std::tuple<bool, uint64_t> best{false, 0};
  for (const auto& entry : entries) {
    auto catalogue = read_json(entry.path());
    if (!catalogue) continue;
    const Json* surface = at_pointer(*catalogue, "/catalog/surface");
    uint64_t fetched = 0;
    if (catalogue->is_object())
      if (auto it = catalogue->find("fetchedAt"); it != catalogue->end() && it->is_number_unsigned())
        fetched = it->get<uint64_t>();
    // Tuples compare left to right, so the surface outweighs the age: {true, 100} beats {false,
    // 200}. A missing, negative or fractional "fetchedAt" counts as 0. The key must be built
    // before the move below, because `surface` points into the catalogue.
    std::tuple<bool, uint64_t> key{surface && surface->is_string() && surface->get<std::string>() == "cc", fetched};
    // Among equal keys the one listed last wins.
    if (!chosen || key >= best) {
      chosen = std::move(*catalogue);
      best = key;
    }
  }
  if (!chosen) return {};
  const Json* list = at_pointer(*chosen, "/catalog/config/models");
  if (!list || !list->is_array()) return {};
  std::vector<types::ClaudeModel> out;
  for (const auto& element : *list)
    if (auto model = parse_model(element)) out.push_back(std::move(*model));
  return out;
}

// Only "id" is required. Another member that is missing or of the wrong type leaves its field at
// the default.
std::optional<types::ClaudeModel> parse_model(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  types::ClaudeModel model;
  model.id = id->get<std::string>();
  auto name = entry.find("name");
  model.name = name != entry.end() && name->is_string() ? name->get<std::string>() : model.id;
  if (const Json* tokens = at_pointer(entry, "/runtime/max_input_tokens"); tokens && tokens->is_number_unsigned())
    model.context_window = tokens->get<uint64_t>();
  if (const Json* efforts = at_pointer(entry, "/thinking/effort_options"); efforts && efforts->is_array())
    for (const auto& option : *efforts)
      if (option.is_object())
        if (auto it = option.find("id"); it != option.end() && it->is_string())
          model.efforts.push_back(it->get<std::string>());
  auto fast = entry.find("fast_mode");
  // Presence decides, not truth: `"fast_mode": false` still gives true, and only null or absence
  // gives false.
  model.fast_mode = fast != entry.end() && !fast->is_null();
  auto section = entry.find("section");
  model.legacy = section != entry.end() && section->is_string() && section->get<std::string>() != "main";
  return model;
}

Result<std::vector<types::ClaudeFeature>> features() {
  stdfs::path file = config::settings_file();
  auto text = mcp::wire::read_file(file.string());
  if (!text) return fail(fmt::format("Could not read {}", utf8::make_valid(file.native())));
  auto value = json::parse(*text);
  if (!value) return fail(fmt::format("{} is not valid JSON: {}", utf8::make_valid(file.native()), value.error()));
  return parse_features(*value);
}

std::vector<types::ClaudeFeature> parse_features(const Json& user_file) {
  std::vector<types::ClaudeFeature> out;
  if (!user_file.is_object()) return out;
  auto flags = user_file.find("cachedGrowthBookFeatures");
  if (flags == user_file.end() || !flags->is_object()) return out;
  for (auto it = flags->begin(); it != flags->end(); ++it) {
    types::ClaudeFeature feature{.name = it.key(), .value = short_value(it.value()), .enabled = std::nullopt};
    // `enabled` stays empty for other types, so a reader can tell "off" from "not a switch".
    if (it.value().is_boolean()) feature.enabled = it.value().get<bool>();
    out.push_back(std::move(feature));
  }
  std::ranges::stable_sort(out, {}, &types::ClaudeFeature::name);
  return out;
}

std::string short_value(const Json& value) {
  // Objects are written with their members in name order, whatever order the file has.
  std::string text = json::write(json::sorted(value));
  if (text.size() <= kShortValue) return text;
  if (value.is_string()) {
    size_t end = 0;
    // The opening quote of the JSON text counts as one of the forty characters. Taking at least
    // one byte per step makes the loop advance even if sequence_length gives 0.
    for (size_t chars = 0; chars < kShortValue && end < text.size(); ++chars) end += std::max<size_t>(1, utf8::sequence_length(text, end));
    return text.substr(0, end) + "…";
  }
  if (value.is_array()) return fmt::format("[{} items]", value.size());
  if (value.is_object()) return fmt::format("{{{} keys}}", value.size());
  return text;
}

Result<std::string> command(cli_info::Info which) {
  auto program = binary();
  if (!program) return fail(std::string(kNotInstalled));
  return cli_info::command(program->native(), which);
}

}  // namespace quorbelin::provider::claude::cli
