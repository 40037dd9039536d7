#include "provider/codex/cli.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "provider/locate.h"
#include "provider/members.h"
#include "threads/text.h"

namespace quorbelin::provider::codex::cli {

namespace {

const Json* array_member(const Json& object, const char* name) {
  const Json& value = members::member(object, name);
  return value.is_array() ? &value : nullptr;
}

std::optional<types::CodexModel> parse_model(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto slug = members::optional_text(entry, "slug");
  if (!slug) return std::nullopt;
  types::CodexModel model;
  model.slug = *slug;
  model.display_name = members::optional_text(entry, "display_name").value_or(*slug);
  if (const Json* levels = array_member(entry, "supported_reasoning_levels"))
    for (const Json& level : *levels)
      if (level.is_object())
        if (auto effort = members::optional_text(level, "effort")) model.efforts.push_back(std::move(*effort));
  if (const Json* tiers = array_member(entry, "service_tiers"))
    for (const Json& tier : *tiers) {
      if (!tier.is_object()) continue;
      auto name = members::optional_text(tier, "name");
      if (!name || !tier.contains("description")) continue;
      model.speed_tiers.push_back(*name + " (" + members::optional_text(tier, "description").value_or("") + ")");
    }
  model.context_window = members::whole(members::member(entry, "context_window"));
  model.multi_agent = members::optional_text(entry, "multi_agent_version");
  model.listed = members::optional_text(entry, "visibility") != "hide";
  return model;
}

}  // namespace

Result<std::string> run(const std::vector<std::string>& args) {
  auto program = locate::codex_binary();
  if (!program) return fail(std::string(kNotInstalled));
  return cli_info::run(program->native(), args);
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(unicode::trim(line));
}

Result<std::string> version() { return first_line(TRY(run({"--version"}))); }

Result<std::vector<types::CodexFeature>> features() { return parse_features(TRY(run({"features", "list"}))); }

std::vector<types::CodexModel> models() {
  auto printed = run({"debug", "models"});
  if (!printed) return {};
  return parse_models(*printed);
}

Result<types::CodexInfo> info() {
  auto program = locate::codex_binary();
  if (!program) return fail(std::string(kNotInstalled));
  types::CodexInfo out;
  out.path = utf8::make_valid(program->native());
  out.version = version().value_or("unknown");
  if (auto flags = features()) out.features = std::move(*flags);
  out.models = models();
  return out;
}

Result<std::string> command(cli_info::Info which) {
  auto program = locate::codex_binary();
  if (!program) return fail(std::string(kNotInstalled));
  return cli_info::command(program->native(), which);
}

std::vector<types::CodexModel> parse_models(std::string_view text) {
  std::vector<types::CodexModel> out;
  auto value = json::parse(text);
  if (!value || !value->is_object()) return out;
  const Json* list = array_member(*value, "models");
  if (!list) return out;
  for (const Json& entry : *list)
    if (auto model = parse_model(entry)) out.push_back(std::move(*model));
  return out;
}

std::vector<types::CodexFeature> parse_features(std::string_view text) {
  std::vector<types::CodexFeature> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto words = threads::text::words(line);
    if (words.size() < 2) continue;
    if (words.front().starts_with("Usage") || unicode::equals_lower_ascii(words.front(), "name")) continue;
    if (words.back() != "true" && words.back() != "false") continue;
    types::CodexFeature feature{.name = std::string(words.front()), .stage = {}, .enabled = words.back() == "true"};
    for (size_t i = 1; i + 1 < words.size(); ++i) {
      if (i > 1) feature.stage += ' ';
      feature.stage += words[i];
    }
    out.push_back(std::move(feature));
  }
  std::ranges::stable_sort(out, {}, &types::CodexFeature::name);
  return out;
}

}  // namespace quorbelin::provider::codex::cli
