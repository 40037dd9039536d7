// Feeds arbitrary text, as one of Claude Code's own files (a model catalogue entry or its user
// file), to the readers of the settings screens. Nothing may crash; every model keeps its entry's
// id, and every feature value stays short: at most 40 bytes, or at most 40 characters and an
// ellipsis. (A string whose text passes 40 bytes in fewer characters, as when invalid bytes were
// read as three-byte U+FFFD, is kept whole and still gains the ellipsis.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fault.h"
#include "base/utf8.h"
#include "provider/claude/cli.h"

using namespace quorbelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (auto model = provider::claude::cli::parse_model(*value)) {
    auto id = value->is_object() ? value->find("id") : value->end();
    if (id == value->end() || !id->is_string() || id->get<std::string>() != model->id)
      fault("a model whose id is not the entry's", model->id);
  }
  for (const auto& feature : provider::claude::cli::parse_features(*value)) {
    if (!utf8::is_valid(feature.value)) fault("feature value not valid text", "");
    bool cut = feature.value.ends_with("…") && utf8::count_chars(feature.value) <= 41;
    if (feature.value.size() > 40 && !cut) fault("feature value not shortened", feature.value);
  }
  return 0;
}
