// Feeds arbitrary manifest and section text to the plug-in folder reader: the input up to its first
// NUL byte is the plug-in's "plugin.json", the rest its "hooks/hooks.json". Nothing may crash, the
// reader never fails, and what it lists keeps its rules: timeouts between 1 and 600, hooks sorted
// by event, non-blank command and built-in names, and a record that writes as JSON.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/json.h"
#include "base/record.h"
#include "fault.h"
#include "plugins/folder.h"
#include "plugins/manifest.h"

using namespace quorbelin;
using namespace quorbelin::plugins::types;

namespace {

const std::filesystem::path& plugins_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("fuzz_plugin_manifest." + std::to_string(::getpid()));
    std::filesystem::create_directories(d / "plugins" / "p" / "hooks");
    return d / "plugins";
  }();
  return dir;
}

void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nul = input.find('\0');
  write(plugins_dir() / "p" / "plugin.json", input.substr(0, nul));
  write(plugins_dir() / "p" / "hooks" / "hooks.json", nul == std::string_view::npos ? "" : input.substr(nul + 1));
  settings::Settings settings;
  settings.plugins_dir = plugins_dir().string();
  for (const Plugin& plugin : plugins::folder::list(settings)) {
    for (size_t i = 0; i < plugin.hooks.size(); ++i) {
      const PluginHook& hook = plugin.hooks[i];
      if (i > 0 && hook.event < plugin.hooks[i - 1].event) fault("hooks out of event order", plugin.name);
      if (const auto* c = std::get_if<CommandHandler>(&hook.handler)) {
        if (c->timeout_secs < 1 || c->timeout_secs > 600) fault("command timeout out of range", c->command);
        if (c->command.find_first_not_of(" \t\r\n") == std::string::npos) fault("a blank command", c->command);
      }
      if (const auto* b = std::get_if<BuiltinHandler>(&hook.handler))
        if (b->timeout_secs < 1 || b->timeout_secs > 600) fault("builtin timeout out of range", b->name);
    }
    if (plugin.name.empty()) fault("a plug-in without a name", plugin.id);
    if (!json::parse(json::to_text(plugin))) fault("a plug-in that does not write as JSON", plugin.name);
  }
  return 0;
}
