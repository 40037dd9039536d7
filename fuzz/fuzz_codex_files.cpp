// Feeds arbitrary text to the readers of what Codex prints and writes: its model list, its
// feature table, its goal objects and its configuration file (the first byte chooses which).
// Nothing may crash; the feature table stays sorted with only "true"/"false" decided flags, the
// pickers offer exactly the listed models, and a goal keeps its object's objective.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fault.h"
#include "provider/codex/cli.h"
#include "provider/codex/config.h"
#include "provider/codex/input.h"

using namespace quorbelin;
namespace codex = provider::codex;

namespace {

// A Codex home of this run's own for the configuration file, removed when the run ends normally (a
// crash leaves it). The path is never destroyed, so that the removal at exit can still name it.
const std::filesystem::path& home() {
  static const std::filesystem::path* folder = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "fuzz-codex-XXXXXX").string();
    if (!::mkdtemp(templ.data())) fault("no temporary folder", templ);
    ::setenv("CODEX_HOME", templ.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home(), ec);
    });
    return new std::filesystem::path(templ);
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto models = codex::cli::parse_models(text);
      auto offered = codex::config::models(models);
      if (offered.size() != static_cast<size_t>(std::ranges::count(models, true, &provider::types::CodexModel::listed)))
        fault("offered models are not the listed ones", text);
      break;
    }
    case 1: {
      auto features = codex::cli::parse_features(text);
      if (!std::ranges::is_sorted(features, {}, &provider::types::CodexFeature::name)) fault("features not sorted", text);
      for (const auto& feature : features)
        if (feature.name.empty()) fault("a feature without a name", text);
      break;
    }
    case 2: {
      auto value = json::parse(text);
      if (!value) break;
      if (auto goal = codex::input::goal_of(*value))
        if (!value->is_object() || (*value)["objective"] != goal->objective) fault("a goal with another objective", text);
      break;
    }
    case 3: {
      std::ofstream(home() / "config.toml", std::ios::binary | std::ios::trunc) << text;
      (void)codex::config::configured_model();
      break;
    }
  }
  return 0;
}
