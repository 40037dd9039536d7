// Feeds arbitrary tool calls to the reading of a built-in tool's arguments, and arbitrary output
// to the cut of a long tool output. The input is the tool name on its first line, then the
// arguments as JSON. Nothing may crash; a read call holds absolute paths and an offset of at least
// 1, a refusal names a required argument or the missing tool; a cut of valid UTF-8 stays valid
// and within its bound.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "fault.h"
#include "harness/tools/dispatch.h"

using namespace quorbelin;
namespace dispatch = harness::tools::dispatch;

namespace {

void check_call(const dispatch::Call& call) {
  std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (requires { c.path; })
          if (!c.path.is_absolute()) fault("relative path", c.path.string());
        if constexpr (requires { c.base; })
          if (!c.base.is_absolute()) fault("relative base", c.base.string());
        if constexpr (std::is_same_v<T, dispatch::ReadFile>)
          if (c.offset < 1) fault("offset below 1", std::to_string(c.offset));
      },
      call);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t line_end = text.find('\n');
  std::string_view name = text.substr(0, line_end);
  if (line_end != std::string_view::npos) {
    auto arguments = json::parse(text.substr(line_end + 1));
    if (arguments) {
      auto call = dispatch::read(name, *arguments, "/p");
      if (call)
        check_call(*call);
      else if (!call.error().ends_with(" is required") && !call.error().starts_with("There is no tool named "))
        fault("unexpected refusal", call.error());
    }
  }

  // The output repeated past the limit, so that every input is cut somewhere of its own.
  if (size == 0) return 0;
  std::string output;
  while (output.size() <= 40'000) output.append(text);
  std::string cut = dispatch::cap(output, std::nullopt);
  if (cut.size() > 40'000 + 64) fault("cut output too long", std::to_string(cut.size()));
  if (utf8::is_valid(text) && !utf8::is_valid(cut)) fault("cut inside a character", text);
  return 0;
}
