#include "plugins/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/record.h"
#include "plugins/events.h"
#include "plugins/folder.h"
#include "system/test_support.h"

namespace quorbelin::plugins {
namespace {

using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;
using types::HookEvent;

TEST(HookEvent, ParseIgnoresAsciiCaseOnly) {
  struct Case {
    const char* text;
    std::optional<HookEvent> event;
  } cases[] = {
      {"STOP", HookEvent::Stop},
      {"subAgentStart", HookEvent::SubagentStart},
      {"PreToolUse", HookEvent::PreToolUse},
      {"sessionend", HookEvent::SessionEnd},
      {"", std::nullopt},
      {"stop ", std::nullopt},
      {"pre_tool_use", std::nullopt},
      {"ſtop", std::nullopt},  // a long s is no ASCII letter
  };
  for (const auto& c : cases) EXPECT_EQ(events::parse(c.text), c.event) << c.text;
}

TEST(Plugin, AbsentValuesAreWrittenAsNullAndBareHandlersAsTheirTypeAlone) {
  types::Plugin plugin{"p", "P", std::nullopt, std::nullopt, "/x/p", {}, {}, false};
  plugin.hooks.push_back({HookEvent::Stop, std::nullopt, types::PromptHandler{}, {}});
  plugin.hooks.push_back({HookEvent::Stop, "x", types::AgentHandler{}, {}});
  plugin.hooks.push_back({HookEvent::PreToolUse, std::nullopt, types::BuiltinHandler{"other", std::nullopt, 5}, {}});
  EXPECT_EQ(json::to_text(plugin),
            R"({"id":"p","name":"P","version":null,"description":null,"path":"/x/p","hooks":[)"
            R"({"event":"stop","matcher":null,"handler":{"type":"prompt"},"runBy":[]},)"
            R"({"event":"stop","matcher":"x","handler":{"type":"agent"},"runBy":[]},)"
            R"({"event":"preToolUse","matcher":null,"handler":{"type":"builtin","name":"other","description":null,"timeoutSecs":5},"runBy":[]}],)"
            R"("apps":[],"enabled":false})");
}

// A plug-ins folder with one folder for each way a manifest is found and read.
struct Fixture {
  TempDir dir;
  settings::Settings settings;
  Fixture() {
    settings.plugins_dir = "  " + (dir / "plugins").string() + " ";
    auto at = [&](std::string_view rel, std::string_view text) { write_file(dir / "plugins" / rel, text); };
    // The Codex manifest comes before a bare plugin.json.
    at("codex-first/plugin.json", R"({"name":"Not this one"})");
    at("codex-first/.codex-plugin/plugin.json", R"({"name":" alpha ","version":" 1.0 ","description":"  ",
        "hooks":{"stop":[{"hooks":[{"command":"echo stop"}]}],
                 "preToolUse":[{"matcher":" Edit ","hooks":[{"command":"echo edit","timeoutSec":900}]}]}})");
    // Its own manifest first; the hooks file is named from the plug-in folder, not from beside the
    // manifest, and the section inside it is unwrapped.
    at("zed/.quorbelin-plugin/plugin.json", R"({"name":"Zed","hooks":"hooks/hooks.json",
        "apps":{"zeta":{"id":"z","required":true},"alpha":{"id":7,"required":"yes"}}})");
    at("zed/.quorbelin-plugin/hooks/hooks.json", R"({"hooks":{"stop":[{"hooks":[{"command":"wrong file"}]}]}})");
    at("zed/hooks/hooks.json", R"({"hooks":{
        "preToolUse":[{"hooks":[{"command":"second","timeoutSec":0}]}],
        "PreToolUse":[{"hooks":[{"command":"first","timeoutSec":2.5,"timeout":30}]}],
        "bogus":[{"hooks":[{"command":"never"}]}],
        "Stop":[{"hooks":[{"type":"builtin","name":"boundedWaits"},{"type":"Prompt"},{"type":"agent"}]}],
        "sessionStart":{"hooks":[{"command":"not a list"}]},
        "postToolUse":[
          {"hooks":[{"type":"Built_In","name":"boundedWaits","timeout":-3}]},
          {"matcher":"*","hooks":[{"type":"builtin","name":"boundedWaits"}]},
          {"matcher":"Read","hooks":[{"type":"builtin","name":"boundedWaits"},{"type":"builtin","name":"  "},
            {"type":"mcp_tool","server":"srv"},{"type":"http","url":"x"},{"type":"command","command":"  "},
            {"type":"MCPTool","tool":"t"},{"type":"builtin","name":"other"}]},
          "not a group"]}})");
    // Only hooks.json, its name blank: the folder's name with a capital first letter.
    at("my-tools/hooks.json", R"({"name":"   ","hooks":{"sessionEnd":[{"hooks":[{"command":"echo end"}]}]}})");
    // A first letter that upper-cases to two; listed though switched off.
    at("ßeta/plugin.json", R"({"hooks":{"sessionEnd":[{"hooks":[{"command":"echo off"}]}]}})");
    settings.disabled_plugins = {"ßeta", "ßet"};
    // Left out: no manifest, a manifest that is not JSON, a section outside the folder, a file.
    at("none/readme.txt", "hello");
    at("broken/plugin.json", "{");
    at("escape/plugin.json", R"({"name":"Escape","hooks":"../my-tools/hooks.json"})");
    at("loose.json", "{}");
  }
};

TEST(PluginFolder, ListsEveryReadableFolderAsTheGoldenList) {
  Fixture f;
  std::string text = json::write(json::to_value(folder::list(f.settings)));
  std::string root = (f.dir / "plugins").string();
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "{dir}");
  auto value = *json::parse(text);
  const char* source = std::getenv("QUORBELIN_TEST_SOURCE");
  ASSERT_TRUE(source) << "QUORBELIN_TEST_SOURCE names the source tree";
  std::string golden = read_file(std::filesystem::path(source) / "server/plugins/testdata/plugins.json");
  EXPECT_EQ(value.dump(2) + "\n", golden);
}

TEST(PluginFolder, BlankChoiceMeansTheConfigurationFolder) {
  TempDir config;
  folder::CONFIG_DIR.set(config.path());
  settings::Settings settings;
  settings.plugins_dir = " \t";
  EXPECT_EQ(folder::dir(settings), config / "plugins");
  settings.plugins_dir.reset();
  EXPECT_EQ(folder::dir(settings), config / "plugins");
  EXPECT_TRUE(folder::list(settings).empty());  // a missing folder lists nothing
  write_file(config / "plugins", "a file where the folder belongs");
  EXPECT_TRUE(folder::list(settings).empty());
}

}  // namespace
}  // namespace quorbelin::plugins
