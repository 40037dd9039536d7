// The conversation complete, in the real window with the pinned Claude Code against the fake model
// service on a git project of the test's own. Screenshots are kept under
// test-output/conversation-complete/.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "window/claude_window.h"

namespace {

namespace wt = quorbelin::window_testing;
using namespace std::chrono_literals;
using quorbelin::fake_model::Reply;
using quorbelin::webdriver::json;

class ConversationComplete : public wt::ClaudeCodeWindowTest {
 protected:
  ConversationComplete() : ClaudeCodeWindowTest("complete-demo") {}

  // The model's title for the task, so that no rule of the test's own answers the title request.
  void title_rules() {
    service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
    service_.rule({.contains = "Generate a title"},
                  Reply::call({"toolu_title", "StructuredOutput", {{"title", "Complete conversation"}}}));
  }
};

// A reply with a Mermaid block and an HTML artifact whose own inline script draws a canvas: the
// diagram draws, and the artifact's frame grows to the canvas by the artifact's script and the
// measuring script, both inline, which the page's own policy would block in a frame that inherits it.
// The window keeps answering: no frame reached the page.
TEST_F(ConversationComplete, DiagramAndArtifact) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  title_rules();
  const std::string artifact =
      "<!doctype html><html><body style=\"margin:0\"><script>"
      "var canvas = document.createElement('canvas'); canvas.width = 320; canvas.height = 240;"
      "canvas.style.display = 'block'; var pen = canvas.getContext('2d');"
      "pen.fillStyle = '#2a7'; pen.fillRect(0, 0, 320, 240); document.body.appendChild(canvas);"
      // What it may reach, told to the page: nothing of the page, and no request of any kind.
      "var told = {type: 'probe', page: 'hidden', fetched: 'no'};"
      "try { told.page = parent.document.title; } catch (e) {}"
      "fetch('quorbelin://localhost/index.html').then(function () { told.fetched = 'yes'; }, function () {})"
      ".then(function () { parent.postMessage(told, '*'); });"
      "</script></body></html>";
  service_.rule({.contains = "Draw the pipeline"},
                Reply::say({"Here is the pipeline.\n\n```mermaid\nflowchart LR\n  Build --> Test --> Ship\n```\n\n",
                            "And a picture of it:\n\n```html\n" + artifact + "\n```\n\nDone drawing."}));

  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();
  script("window.probes = []; addEventListener('message', (e) => { if (e.data?.type === 'probe') window.probes.push(e.data); }); return true;");
  wt::press(*this, "New task in " + name);
  wt::send_message(*this, "Draw the pipeline please");
  wt::wait_for_text(*this, "Done drawing.", 3min);

  // The diagram, drawn by Mermaid loaded with it.
  json labels = wait_until("return document.querySelector('[data-artifact=\"mermaid\"] [data-diagram] svg')?.textContent ?? ''",
                           [](const json& v) { return v.is_string() && v.get<std::string>().find("Ship") != std::string::npos; }, 60s);
  EXPECT_NE(labels.get<std::string>().find("Build"), std::string::npos);

  // The frame starts at 360 px; only the artifact's and the measuring script's work makes it 248.
  json frame = wait_until(
      "const f = document.querySelector('iframe[title=\"Artifact\"]'); f?.scrollIntoView({block: 'center'});"
      "return f ? Math.round(f.getBoundingClientRect().height) : -1",
      [](const json& v) { return v == 248; }, 60s);
  EXPECT_EQ(frame, 248);
  EXPECT_EQ(script("return document.querySelector('iframe[title=\"Artifact\"]').getAttribute('sandbox')"), "allow-scripts");
  EXPECT_EQ(script("return document.body.innerText.includes('This artifact rendered nothing visible.')"), false);
  keep_screenshot("conversation-complete/diagram-and-artifact.png");
  json probes = wait_until("return window.probes", [](const json& v) { return v.is_array() && !v.empty(); }, 30s);
  EXPECT_EQ(probes[0].value("page", ""), "hidden") << probes.dump();
  EXPECT_EQ(probes[0].value("fetched", ""), "no") << probes.dump();

  // The window still answers the page's calls and WebDriver's.
  json settings = page_call("get_settings");
  EXPECT_TRUE(settings.contains("ok")) << settings.dump();
  EXPECT_EQ(script("return 6 * 7"), 42);
}

}  // namespace
