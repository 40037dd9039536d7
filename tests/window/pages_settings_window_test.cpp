// The Skills, Hooks, CLIs and Agents pages of the settings dialog in the real window, on a temporary
// home with the pinned Claude Code first on the search path (against the fake model service) and a
// stand-in editor that writes down each file it is asked to open:
// - a SKILL.md written while the Skills page is open appears without reopening it, and switching it
//   off puts its name into `disabledSkills` once, however often it is switched, and "Edit" opens it;
// - a plug-in folder holding a hooks.json shows its hook under its title;
// - the CLIs page shows the pinned Claude Code's version, and "Doctor" its output;
// - a new agent is created and then opened for editing, both in the stand-in editor.
// Screenshots go to test-output/pages-settings-window/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using quorbelin::webdriver::json;
using namespace std::chrono_literals;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PagesSettingsWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    fs::path pinned = fs::path(QUORBELIN_AGENT_PROGRAMS) / ".bin";
    if (::access((pinned / "claude").c_str(), X_OK) != 0) {
      missing_ = "Claude Code is not installed in " + pinned.string() + " (scripts/install-deps)";
      return;
    }
    wt::use_agent_environment(pinned, home_ / "dialog-answers.json");
    wt::use_claude_code(service_.url());
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) unsetenv(name);

    // The first editor the application looks for, ahead of everything else on the search path.
    fs::path editors = home_ / "editors";
    fs::create_directories(editors);
    opened_ = home_ / "opened.txt";
    std::ofstream(editors / "idea") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_.string() << "'\n";
    fs::permissions(editors / "idea", fs::perms::owner_all);
    std::string path = editors.string() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);

    // Feature flags as Claude Code caches them in its user file.
    std::ofstream(home_ / ".claude.json")
        << R"({"cachedGrowthBookFeatures":{"window_flag_on":true,"window_flag_off":false}})";

    // A plug-in that is only a hooks.json.
    plugins_ = home_ / "plugins";
    fs::create_directories(plugins_ / "guard");
    std::ofstream(plugins_ / "guard" / "hooks.json")
        << R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"./guard.sh --strict","timeout":30}]}]}})";
  }

  void shot(const std::string& name) {
    async_script("const done = arguments[arguments.length - 1];"
                 "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    keep_screenshot("pages-settings-window/" + name + ".png");
  }

  // Shows a section of the open settings dialog.
  void section(const std::string& label) {
    wt::press(*this, label, "[aria-label=\"Settings sections\"]");
    wait_until("return document.querySelector('[role=dialog] header h2')?.textContent ?? ''",
               [&](const json& v) { return v == label; });
  }

  // The text of the shown section's page.
  json page_text() {
    return script("return document.querySelector('[data-settings-page]')?.innerText ?? ''");
  }

  json settings() { return page_call("get_settings").value("ok", json::object()); }

  quorbelin::fake_model::Service service_;
  fs::path opened_;
  fs::path plugins_;
  std::string missing_;
};

TEST_F(PagesSettingsWindow, SkillsHooksClisAndAgentsInTheRealWindow) {
  if (delegated_) return;
  if (!missing_.empty()) GTEST_SKIP() << missing_;
  start(QUORBELIN_APP);
  wt::click_when_shown(*this, "button", "Skip setup");
  // The plug-ins folder is the test's; the interface reads it with the settings on its next start.
  json stored = settings();
  stored["pluginsDir"] = plugins_.string();
  ASSERT_TRUE(page_call("save_settings", {{"settings", stored}}).contains("ok"));
  stop();
  start(QUORBELIN_APP);
  wt::click_when_shown(*this, "button", "Settings");

  // Skills: a skill written while the page is open comes in through the watch.
  section("Skills");
  wait_until("return !!document.querySelector('[data-settings-page=\"skills\"] [aria-label=\"Search skills\"]')",
             [](const json& v) { return v == true; });
  json listed = page_call("list_skills");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  fs::path skill = fs::path(listed["ok"]["dir"].get<std::string>()) / "window-check";
  fs::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: window-check\ndescription: Checks the window's pages\n---\nLook closely.\n";
  const std::string toggle = "[data-settings-page=\"skills\"] [role=switch][aria-label=\"$window-check\"]";
  wait_until("return !!document.querySelector(" + json(toggle).dump() + ")", [](const json& v) { return v == true; });
  shot("1-skills");
  for (const char* state : {"false", "true", "false"}) {
    wt::click(*this, toggle);
    wait_until("return document.querySelector(" + json(toggle).dump() + ").getAttribute('aria-checked')",
               [&](const json& v) { return v == state; });
  }
  wait_until("return true", [&](const json&) { return settings()["disabledSkills"] == json::array({"window-check"}); });
  // A skill switched off still opens in the editor.
  wt::press(*this, "Edit window-check", "[data-settings-page=\"skills\"]");
  wait_until("return true", [&](const json&) { return read_text(opened_).ends_with('\n'); });
  EXPECT_EQ(read_text(opened_), (skill / "SKILL.md").string() + "\n");
  fs::remove(opened_);

  // Hooks: the plug-in's hook under its title, with its command.
  section("Hooks");
  json hooks = wait_until("return document.querySelector('[data-settings-page]')?.innerText ?? ''", [](const json& v) {
    return v.get<std::string>().find("Before shell commands") != std::string::npos;
  });
  EXPECT_NE(hooks.get<std::string>().find("./guard.sh --strict"), std::string::npos) << hooks.dump();
  EXPECT_NE(hooks.get<std::string>().find("1 on · 1 hook"), std::string::npos) << hooks.dump();
  shot("2-hooks");

  // CLIs: the pinned Claude Code reports its version and the flags of its user file; "Doctor" shows
  // what it printed.
  section("CLIs");
  json cli = wait_until("return document.querySelector('[data-settings-page]')?.innerText ?? ''", [](const json& v) {
    return v.get<std::string>().find("flags on") != std::string::npos;
  }, 2min);
  EXPECT_NE(cli.get<std::string>().find("2.1.346"), std::string::npos) << cli.dump();
  EXPECT_NE(cli.get<std::string>().find("1 of 2 flags on"), std::string::npos) << cli.dump();
  wt::press(*this, "Doctor", "[data-settings-page=\"clis\"]");
  json doctor = wait_until(R"(
      const page = document.querySelector('[data-settings-page="clis"]');
      const output = page.querySelector('[aria-label="claude doctor"] pre');
      if (output) return { output: output.innerText };
      const alert = page.querySelector('[role=alert]');
      return alert ? { failed: alert.innerText } : null;)",
                           [](const json& v) { return v.is_object(); }, 2min);
  ASSERT_TRUE(doctor.contains("output")) << doctor.dump();
  EXPECT_FALSE(doctor["output"].get<std::string>().empty());
  shot("3-clis");

  // Agents: a new agent's file opens in the editor, and "Edit" opens it again.
  section("Agents");
  wt::press(*this, "New agent", "[data-settings-page=\"custom-agents\"]");
  wt::type_into(*this, "[aria-label=\"New agent's name\"]", "window-agent");
  wt::press(*this, "Create", "[data-settings-page=\"custom-agents\"]");
  wait_until("return true", [&](const json&) { return read_text(opened_).find("window-agent.md") != std::string::npos; });
  std::string created = read_text(opened_);
  fs::remove(opened_);
  wt::press(*this, "Edit window-agent", "[data-settings-page=\"custom-agents\"]");
  wait_until("return true", [&](const json&) { return read_text(opened_).ends_with('\n'); });
  EXPECT_EQ(read_text(opened_), created);
  EXPECT_TRUE(fs::path(created.substr(0, created.find('\n'))).is_absolute()) << created;
  shot("4-agents");
}

}  // namespace
