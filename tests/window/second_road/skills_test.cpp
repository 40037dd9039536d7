// Skills and plug-ins as a person meets them in the real window, with the pinned Claude Code against
// the fake model service: a folder of the person's own skills chosen in the Skills page, a plug-in
// with hooks around every turn dropped into the plug-ins folder and found by the Hooks page's
// "Refresh"; then a chat in which the skill is picked from the composer's "$" menu. The skill's
// instructions reach the model, and the plug-in's hooks run before and after the turn in the project,
// writing down what they were told. Screenshots go to test-output/second-road/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "system/dirs.h"
#include "window/claude_window.h"
#include "window/window_steps.h"
#include "window/second_road/road.h"

// A namespace of this step group's own: the groups compile together, and each keeps its helpers.
namespace skills_road {
namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
namespace road = quorbelin::window_testing::second_road;
using namespace std::chrono_literals;
using quorbelin::fake_model::Reply;
using quorbelin::webdriver::json;

constexpr const char* kSkillMarker = "second-road-release-marker";
constexpr const char* kTabKey = "\xee\x80\x84";    // U+E004
constexpr const char* kEnterKey = "\xee\x80\x87";  // U+E007

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SecondRoadSkills : public wt::ClaudeCodeWindowTest {
 protected:
  SecondRoadSkills() : ClaudeCodeWindowTest("skills-demo") {}

  void prepare_project() override {
    // The person's own skills, in a folder outside the application's.
    skills_ = home_ / "my-skills";
    fs::create_directories(skills_ / "release-notes");
    std::ofstream(skills_ / "release-notes" / "SKILL.md")
        << "---\nname: release-notes\ndescription: Draft release notes from the commits since the last tag\n---\n"
        << "When drafting release notes, first say " << kSkillMarker << ".\n";
    plugins_ = quorbelin::system::dirs::Dirs::make(home_ / "config", home_ / "data", home_ / "cache").config / "plugins";
  }

  // A plug-in whose hooks write the turn's event and status into a file of the project, before the
  // turn starts and after it ends.
  void drop_plugin() {
    const std::string note = R"(printf '%s %s %s\n' "$QUORBELIN_EVENT" "$QUORBELIN_AGENT" "$QUORBELIN_STATUS" >> turn-log.txt)";
    json group = json::array({{{"hooks", json::array({{{"type", "command"}, {"command", note}, {"timeout", 30}}})}}});
    json manifest = {{"name", "Turn log"},
                     {"version", "1.0.0"},
                     {"description", "Notes every turn in the project"},
                     {"hooks", {{"UserPromptSubmit", group}, {"Stop", group}}}};
    fs::create_directories(plugins_ / "turn-log");
    std::ofstream(plugins_ / "turn-log" / "plugin.json") << manifest.dump(2);
  }

  void shot(int step, const std::string& name) {
    async_script("const done = arguments[arguments.length - 1];"
                 "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    road::keep_step(*this, "skills", step, name);
  }

  void section(const std::string& label) {
    wt::press(*this, label, "[aria-label=\"Settings sections\"]");
    wait_until("return document.querySelector('[role=dialog] header h2')?.textContent ?? ''",
               [&](const json& v) { return v == label; });
  }

  // The shown settings page's text once it holds `text`.
  std::string page_with(const std::string& text) {
    json shown = wait_until("return document.querySelector('[data-settings-page]')?.innerText ?? ''",
                            [&](const json& v) { return v.get<std::string>().find(text) != std::string::npos; });
    return shown.get<std::string>();
  }

  // Types keys into the composer's editor as real key presses.
  void type_in_composer(const std::string& keys) {
    json editor = command("POST", "/element", {{"using", "css selector"}, {"value", ".ProseMirror"}});
    command("POST", "/element/" + editor.begin().value().get<std::string>() + "/value", {{"text", keys}});
  }

  std::string requests_text() {
    std::string all;
    for (const auto& request : service_.requests()) all += request.text + "\n";
    return all;
  }

  fs::path skills_, plugins_;
};

TEST_F(SecondRoadSkills, ASkillFromTheComposerAndAPluginsTurnHooks) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Release notes"}}}));
  service_.rule({.has_tools = true}, Reply::say({"The notes ", "are drafted."}));

  start(QUORBELIN_EXECUTABLE);
  const std::string project = open_project();
  shot(1, "project");

  // Skills: the person's own folder, chosen with "Change…"; its skill is listed, switched on.
  wt::press(*this, "Settings");
  section("Skills");
  std::ofstream(answers_) << json::array({skills_.string()}).dump();
  wt::press(*this, "Change…", "[data-settings-page=\"skills\"]");
  const std::string toggle = "[data-settings-page=\"skills\"] [role=switch][aria-label=\"$release-notes\"]";
  wait_until("return document.querySelector(" + json(toggle).dump() + ")?.getAttribute('aria-checked') ?? null",
             [](const json& v) { return v == "true"; });
  EXPECT_NE(page_with("release-notes").find("Draft release notes from the commits since the last tag"), std::string::npos);
  EXPECT_EQ(page_call("get_settings").value("ok", json::object()).value("skillsDir", json()), skills_.string());
  shot(2, "skills-page");

  // Hooks: the plug-in dropped into the plug-ins folder shows after "Refresh", with both hooks.
  section("Hooks");
  page_with("No plugins yet");
  drop_plugin();
  wt::press(*this, "Refresh", "[data-settings-page]");
  std::string hooks = page_with("Turn log");
  EXPECT_NE(hooks.find("1 on · 2 hooks"), std::string::npos) << hooks;
  EXPECT_NE(hooks.find("When a prompt is sent"), std::string::npos) << hooks;
  EXPECT_NE(hooks.find("After each turn"), std::string::npos) << hooks;
  shot(3, "hooks-page");
  wt::press(*this, "Close", "[role=dialog]");

  // A new chat: "$rel" offers the skill in the composer's menu; Tab makes it a chip.
  wt::press(*this, "New task in " + project);
  wait_until("return !!document.querySelector('.ProseMirror[contenteditable=true]')", [](const json& v) { return v == true; });
  type_in_composer("$rel");
  json offered = wait_until(R"(
      const menu = document.querySelector('[role=listbox][aria-label="Skills"]');
      return menu ? menu.innerText : '';)",
                            [](const json& v) { return v.get<std::string>().find("$release-notes") != std::string::npos; });
  EXPECT_NE(offered.get<std::string>().find("Draft release notes"), std::string::npos) << offered;
  shot(4, "skill-menu");
  type_in_composer(kTabKey);
  wait_until("return document.querySelector('.ProseMirror [data-skill-command]')?.textContent ?? ''",
             [](const json& v) { return v.is_string() && v.get<std::string>().find("release-notes") != std::string::npos; });
  type_in_composer("for version 2");
  wait_until("return document.querySelector('.ProseMirror').innerText", [](const json& v) {
    return v.get<std::string>().find("for version 2") != std::string::npos;
  });
  shot(5, "skill-chip");
  type_in_composer(kEnterKey);

  // The reply, the skill's instructions in what the model was sent, and the hooks' notes.
  wt::wait_for_text(*this, "The notes are drafted.");
  EXPECT_NE(requests_text().find(kSkillMarker), std::string::npos) << "the skill's instructions never reached the model";
  const fs::path log = project_ / "turn-log.txt";
  wait_until("return true", [&](const json&) { return read_text(log).find("stop ") != std::string::npos; }, 2min);
  EXPECT_EQ(read_text(log), "userPromptSubmit claude \nstop claude complete\n");
  shot(6, "reply");
}

}  // namespace
}  // namespace skills_road
