// Feeds arbitrary bytes, as another process's environment block, to the readers of an agent's
// mark: they must never fail; a value found is the rest of a "NAME=" entry of the block, and an
// engine found has a positive pid and a start of digits taken from the mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "system/reaper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace reaper = quorbelin::system::reaper;
  std::string_view block(reinterpret_cast<const char*>(data), size);
  std::string_view value = reaper::value_in(block, reaper::kMarkName);
  if (!value.empty()) {
    if (value.data() < block.data() || value.data() + value.size() > block.data() + block.size()) std::abort();
    if (value.find('\0') != std::string_view::npos) std::abort();
    std::string_view before = block.substr(0, static_cast<size_t>(value.data() - block.data()));
    if (!before.ends_with(std::string(reaper::kMarkName) + "=")) std::abort();
  }
  for (std::string_view mark : {value, block}) {
    auto engine = reaper::engine_of(mark);
    if (!engine) continue;
    if (engine->pid < 1 || engine->start.empty()) std::abort();
    if (engine->start.find_first_not_of("0123456789") != std::string_view::npos) std::abort();
    if (mark.find(engine->start) == std::string_view::npos) std::abort();
  }
  return 0;
}
