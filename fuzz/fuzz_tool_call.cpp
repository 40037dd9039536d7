// Feeds any tool name and argument text through what the built-in agent does with a tool call
// before anything runs: the reading of the streamed arguments, the call's one-line summary, its
// approval request, the dispatcher's reading of a built-in tool's arguments and the name its long
// output is saved under. Nothing may crash; blank arguments read as {}, broken ones give the
// sentence for the model, summaries stay on one line of at most 120 characters, approval requests
// carry a title and no blank resource, read file paths are absolute, refusals are sentences, and
// saved names hold only ASCII letters and digits.
//
// Input: one byte of flags (its value modulo 4 picks the access mode, its bit 4 says the reply was
// cut off), the tool name up to the first "\n", then the argument text.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fault.h"
#include "base/utf8.h"
#include "harness/agent/calls.h"
#include "harness/tools/describe.h"
#include "harness/tools/dispatch.h"

namespace {

using namespace quorbelin;
namespace describe = harness::tools::describe;
namespace dispatch = harness::tools::dispatch;

constexpr threads::types::AccessMode kModes[] = {
    threads::types::AccessMode::Supervised, threads::types::AccessMode::AutoAcceptEdits,
    threads::types::AccessMode::Auto, threads::types::AccessMode::FullAccess};

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t end = rest.find('\n');
  std::string name = utf8::make_valid(rest.substr(0, end));
  std::string_view raw = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  bool cut_off = flags & 4;

  for (char c : harness::agent::calls::saved_name(name))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) fault("saved name", name);

  auto arguments = harness::agent::calls::read_arguments(raw, cut_off);
  if (!arguments) {
    if (blank(raw)) fault("blank arguments refused", raw);
    std::string_view start = cut_off ? "Your reply reached the output limit, so these arguments were cut off ("
                                     : "The arguments were not valid JSON (";
    if (!arguments.error().starts_with(start)) fault("unexpected argument error", arguments.error());
    return 0;
  }
  if (blank(raw) && *arguments != Json::object()) fault("blank arguments are not {}", raw);

  const std::filesystem::path root = "/home/u/project";
  std::string line = describe::summary(name, *arguments, root);
  if (!utf8::is_valid(line)) fault("summary is not UTF-8", line);
  if (utf8::count_chars(line) > 120) fault("summary too long", line);
  if (line.find('\n') != std::string::npos) fault("summary on more than one line", line);

  if (auto request = describe::approval(name, *arguments, kModes[flags % 4], root)) {
    if (request->title.empty()) fault("approval without a title", name);
    for (const std::string& resource : request->target.resources)
      if (blank(resource)) fault("blank resource", resource);
  }

  if (auto read = dispatch::read(name, *arguments, root)) {
    const std::filesystem::path* path = nullptr;
    if (auto* r = std::get_if<dispatch::ReadFile>(&*read)) path = &r->path;
    if (auto* w = std::get_if<dispatch::WriteFile>(&*read)) path = &w->path;
    if (auto* e = std::get_if<dispatch::EditFile>(&*read)) path = &e->path;
    if (auto* l = std::get_if<dispatch::ListDir>(&*read)) path = &l->path;
    if (path && !path->is_absolute()) fault("path not resolved", path->string());
  } else if (read.error().empty()) {
    fault("refusal without a sentence", name);
  }
  return 0;
}
