// The conversation's last pieces in the real window, with the pinned Claude Code against the fake
// model service on a git project whose test command (a Makefile target) fails with a named test: the
// checks and files of a reply, a diagram and an artifact, the lineage panel, Markdown copied and pasted
// through the X11 clipboard of the display, and restore, fork and retry. Screenshots are kept under
// test-output/conversation-complete/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "window/claude_window.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using namespace std::chrono_literals;
using quorbelin::fake_model::Reply;
using quorbelin::fake_model::Service;
using quorbelin::fake_model::ToolCall;
using quorbelin::webdriver::json;

// A 1×1 picture, written by the turn through the shell.
constexpr const char* kPicture =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

class ConversationComplete : public wt::ClaudeCodeWindowTest {
 protected:
  ConversationComplete() : ClaudeCodeWindowTest("complete-demo") {}

  void prepare_project() override {
    runs_ = home_ / "check-runs.txt";
    // The project's checks: "make test", which counts its runs outside the project and fails one test.
    std::ofstream(project_ / "Makefile") << "test:\n"
                                         << "\t@echo run >> '" << runs_.string() << "'\n"
                                         << "\t@echo '--- FAIL: TestLoginRace (0.01s)'\n"
                                         << "\t@echo '    login_test.go:12: the session was read before it was written'\n"
                                         << "\t@echo FAIL\n"
                                         << "\t@exit 1\n";
    commit_all("checks");
  }

  // How many times the project's checks ran.
  int check_runs() {
    std::ifstream in(runs_);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == "run";
    return count;
  }

  // The text of the element matching `css`, "" while there is none.
  std::string text_of(const std::string& css) {
    json text = script("const e = document.querySelector(" + json(css).dump() + "); return e ? e.innerText : '';");
    return text.is_string() ? text.get<std::string>() : "";
  }

  void shot(const std::string& name) { keep_screenshot("conversation-complete/" + name + ".png"); }

  // The chat's title, asked for beside the first message.
  void script_title() {
    service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
    service_.rule({.contains = "Generate a title"},
                  Reply::call({"toolu_title", "StructuredOutput", {{"title", "Login race"}}}));
  }

  fs::path runs_;
};

TEST_F(ConversationComplete, ChecksAndTheFilesOfAReply) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Draw a picture"}}}));
  service_.rule({.result_of = "toolu_draw"}, Reply::say({"The picture ", "is drawn."}));
  Reply draw = Reply::say({"Drawing it."});
  draw.tool_calls.push_back(ToolCall{"toolu_draw", "Bash",
                                     {{"command", std::string("echo ") + kPicture + " | base64 -d > shot.png"},
                                      {"description", "Write the picture"}}});
  service_.rule({.has_tools = true, .contains = "Draw a picture"}, draw, true);

  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();
  wt::press(*this, "New task in " + name);
  wt::send_message(*this, "Draw a picture please");
  wt::wait_for_text(*this, "The picture is drawn.");
  ASSERT_TRUE(fs::exists(project_ / "shot.png"));

  // The picture is listed under the reply with its thumbnail, shown through the preview access.
  const std::string files = "[aria-label=\"Files from this reply\"]";
  wait_until("const list = document.querySelector(" + json(files).dump() + R"();
      const image = list?.querySelector('img');
      return !!list && list.innerText.includes('shot.png') && !!image && image.complete && image.naturalWidth === 1;)",
             [](const json& v) { return v == true; }, 2min);
  EXPECT_NE(text_of(files).find("png"), std::string::npos) << text_of(files);
  EXPECT_EQ(script("return !!document.querySelector('[aria-label=\"Open shot.png in its app\"]')"), true);
  shot("files-from-this-reply");

  // Checks are not on for this project: the palette runs them for the open task.
  EXPECT_EQ(check_runs(), 0);
  wt::press_chord(*this, {wt::kControlKey, "k"});
  wait_until(R"(
      const entry = [...document.querySelectorAll('[role=option]')].find((o) => o.textContent.includes('Run checks for the open task'));
      if (!entry) return false;
      entry.click();
      return true;)",
             [](const json& v) { return v == true; });
  const std::string card = "[data-testid=\"checks-card\"]";
  wait_until("return document.querySelector(" + json(card).dump() + ")?.innerText ?? ''",
             [](const json& v) { return v.is_string() && v.get<std::string>().find("1 check failed") != std::string::npos; },
             2min);
  EXPECT_EQ(check_runs(), 1);
  // The details name the failing test.
  ASSERT_TRUE(wt::click(*this, card + " button[title=\"Show details\"]"));
  wt::wait_for_text(*this, "TestLoginRace");
  EXPECT_NE(text_of(card).find("make test"), std::string::npos) << text_of(card);
  shot("checks-failed");

  // "Run again" runs them a second time, and the card reports that run.
  wt::press(*this, "Run again", card);
  wait_until("return 0", [&](const json&) { return check_runs() == 2; }, 2min);
  wait_until("const card = document.querySelector(" + json(card).dump() + R"();
      return !!card && card.innerText.includes('1 check failed') && !card.innerText.includes('Starting')
        && [...card.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Run again' && !b.disabled);)",
             [](const json& v) { return v == true; }, 2min);
  EXPECT_EQ(script("return document.querySelector('[data-testid=\"checks-card\"] [role=alert]')?.textContent ?? ''"), "");
  shot("checks-run-again");

  // "Run after every task" turns this project's checks on in the settings, and the card says so.
  wt::press(*this, "Run after every task", card);
  wait_until("return 0", [&](const json&) {
    const json projects =
        page_call("get_settings").value("ok", json::object()).value("checks", json::object()).value("projects", json::object());
    for (const auto& [id, on] : projects.items())
      if (on == true) return true;
    return false;
  });
  wt::wait_for_text(*this, "Stop running after every task");
  shot("checks-after-every-task");
}

// The ids of the shown chat's rows, in order, with "u:" before a message of the person's and "r:"
// before a reply.
const char* kRows = R"(
    return [...document.querySelectorAll('[role="log"] [data-message-id]')]
      .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
      .map((row) => (row.getAttribute('aria-label') === 'Your message' ? 'u:' : 'r:') + row.dataset.messageId);)";

// A message's "Restore", a reply's "Retry" and "Fork": a message of the person's, then a reply that
// writes one file with a tool call, then a second of each; the last message is sent again, the chat is
// forked at the first reply, and the first message's checkpoint puts the project as it was.
TEST_F(ConversationComplete, RestoreForkAndRetry) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  std::ofstream(project_ / "notes.txt") << "as committed\n";
  commit_all("notes");
  const std::string root = fs::canonical(project_).string();

  // A request holds the whole conversation, so the later steps' rules come first, and each step's rule
  // answers once: the retried message's request carries the earlier tool results too.
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Two files"}}}));
  service_.rule({.result_of = "toolu_w2"}, Reply::say({"Second file ", "written."}), true);
  service_.rule({.has_tools = true, .contains = "Write the second file"},
                Reply::call({"toolu_w2", "Write", {{"file_path", root + "/second.txt"}, {"content", "two\n"}}}), true);
  service_.rule({.has_tools = true, .contains = "Write the second file"}, Reply::say({"The second file ", "is there already."}));
  service_.rule({.result_of = "toolu_w1"}, Reply::say({"First file ", "written."}), true);
  Reply first = Reply::say({"Writing it."});
  first.tool_calls.push_back(ToolCall{"toolu_w1", "Write", {{"file_path", root + "/first.txt"}, {"content", "one\n"}}});
  service_.rule({.has_tools = true, .contains = "Write the first file"}, first, true);

  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();
  wt::press(*this, "New task in " + name);
  wt::send_message(*this, "Write the first file please");
  wt::wait_for_text(*this, "First file written.");
  wt::send_message(*this, "Write the second file please");
  wt::wait_for_text(*this, "Second file written.");
  ASSERT_TRUE(fs::exists(project_ / "first.txt"));
  ASSERT_TRUE(fs::exists(project_ / "second.txt"));
  json rows = wait_until(kRows, [](const json& v) { return v.is_array() && v.size() == 4; });
  const std::string first_message = rows[0].get<std::string>().substr(2), first_reply = rows[1].get<std::string>().substr(2);
  const std::string second_reply = rows[3].get<std::string>().substr(2);
  const std::string original = script("return document.querySelector('[role=\"treeitem\"][aria-current=\"page\"]')?.dataset.threadId ?? ''");
  ASSERT_FALSE(original.empty());
  const auto in_row = [](const std::string& id) { return "[data-message-id=\"" + id + "\"]"; };

  // Both of the person's messages have a checkpoint once the turns ended.
  wait_until("return document.querySelectorAll('[role=\"log\"] [aria-label=\"Your message\"] button').length",
             [](const json& v) { return v == 2; });
  keep_screenshot("conversation-complete/restore-1-two-turns.png");

  // "Retry" under the second reply sends its message again.
  wt::press(*this, "Retry", in_row(second_reply));
  wt::wait_for_text(*this, "The second file is there already.");
  rows = wait_until(kRows, [](const json& v) { return v.is_array() && v.size() == 6; });
  EXPECT_EQ(script("return [...document.querySelectorAll('[role=\"log\"] [aria-label=\"Your message\"]')]"
                   ".filter((m) => m.innerText.includes('Write the second file please')).length"),
            2);
  keep_screenshot("conversation-complete/restore-2-retried.png");

  // "Fork" under the first reply opens a new chat that ends at that reply.
  wt::press(*this, "Fork", in_row(first_reply));
  wait_until("return document.querySelector('[data-testid=\"chat-title\"]')?.textContent ?? ''",
             [](const json& v) { return v == "Two files (fork)"; });
  wait_until(kRows, [](const json& v) { return v.is_array() && v.size() == 2; });
  wait_until("return document.querySelector('[role=\"log\"]')?.innerText.includes('First file written.') ?? false",
             [](const json& v) { return v == true; });
  EXPECT_EQ(script("return document.querySelector('[role=\"log\"]').innerText.includes('Second file')"), false);
  EXPECT_NE(script("return document.querySelector('[role=\"treeitem\"][aria-current=\"page\"]')?.dataset.threadId ?? ''"),
            original);
  keep_screenshot("conversation-complete/restore-3-forked.png");

  // Back in the first chat: "Restore" on the first message, OK from the dialog answer queue, puts the
  // files back, removes the messages and puts the first one into the empty composer.
  wt::click_when_shown(*this, "[role=\"treeitem\"][data-thread-id=\"" + original + "\"]");
  wait_until(kRows, [](const json& v) { return v.is_array() && v.size() == 6; });
  std::ofstream(answers_) << json::array({true}).dump();
  wt::press(*this, "Restore", in_row(first_message));
  wait_until("return 0", [&](const json&) { return !fs::exists(project_ / "first.txt") && !fs::exists(project_ / "second.txt"); }, 60s);
  std::ifstream notes(project_ / "notes.txt");
  std::string kept;
  std::getline(notes, kept);
  EXPECT_EQ(kept, "as committed");
  wait_until("return document.querySelector('.ProseMirror')?.innerText.trim() ?? ''",
             [](const json& v) { return v == "Write the first file please"; });
  EXPECT_EQ(script("return document.querySelectorAll('[role=\"log\"] [data-message-id]').length"), 0);
  keep_screenshot("conversation-complete/restore-4-restored.png");
}

TEST_F(ConversationComplete, SubagentInLineageAndBoldCopiedAsMarkdown) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  // The turn starts one subagent through Claude Code's "Agent" tool. The subagent's own request
  // streams slowly, so the subagent is seen running; then the reply ends with a bold part. A request's
  // body holds the whole conversation, so the later steps' rules come first.
  script_title();
  service_.rule({.result_of = "toolu_agent_1"}, Reply::say({"The race is in ", "**the session store**", " for now."}));
  Reply slow = Reply::say({"Reading", " the", " store", " and", " its", " lock", " one", " file", " at", " a", " time", ".",
                           " The", " lock", " is", " taken", " twice", "."});
  slow.event_delay = 1s;
  service_.rule({.has_tools = true, .contains = "Look for the race in the store"}, slow);
  Reply start_agent = Reply::say({"I will ask a subagent."});
  start_agent.tool_calls.push_back(ToolCall{"toolu_agent_1", "Agent",
                                            {{"description", "Survey the login code"},
                                             {"prompt", "Look for the race in the store"},
                                             {"subagent_type", "general-purpose"}}});
  service_.rule({.has_tools = true, .contains = "Survey the code"}, start_agent, true);

  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();
  wt::press(*this, "New task in " + name);
  wt::send_message(*this, "Survey the code please");

  // While the subagent runs, the panel lists it as running.
  wait_until(
      R"(const panel = document.querySelector('[data-testid="lineage-panel"]');
         return panel ? panel.innerText : '';)",
      [](const json& v) {
        const std::string text = v.is_string() ? v.get<std::string>() : "";
        return text.find("Lineage · 1 running") != std::string::npos && text.find("Survey the login code") != std::string::npos;
      },
      3min);
  shot("lineage-running");
  bool subagent_asked = false;
  for (const auto& request : service_.requests())
    subagent_asked |= request.text.find("Look for the race in the store") != std::string::npos && !request.tool_result("toolu_agent_1");
  EXPECT_TRUE(subagent_asked) << "no request of the subagent reached the service";

  // The reply ends; its bold part is selected and copied with the real key chord.
  wt::wait_for_text(*this, "for now.", 3min);
  ASSERT_EQ(script(R"(
      const strong = [...document.querySelectorAll('[data-markdown] strong')].find((s) => s.textContent === 'the session store');
      if (!strong) return false;
      document.activeElement?.blur();
      const range = document.createRange();
      range.setStartBefore(strong);
      range.setEndAfter(strong);
      const selection = document.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      return selection.toString();)"),
            "the session store");
  wt::press_chord(*this, {wt::kControlKey, "c"});

  // Pasted into the composer with the real key chord, it is the reply's Markdown, not the plain text.
  // The pointer puts the focus (and the selection) in the composer, as a person's click does.
  wt::press_pointer(*this, ".composer-editor");
  wt::press_chord(*this, {wt::kControlKey, "v"});
  // The editor ends its last line with a break of its own, which is no part of the draft.
  json pasted = wait_until("return (document.querySelector('.composer-editor')?.innerText ?? '').trim()",
                           [](const json& v) { return v.is_string() && v.get<std::string>().find("session store") != std::string::npos; },
                           30s);
  EXPECT_EQ(pasted.get<std::string>(), "**the session store**");
  shot("pasted-markdown");
}



// A reply with a Mermaid block and an HTML artifact whose own inline script draws a canvas: the
// diagram draws, and the artifact's frame grows to the canvas by the artifact's script and the
// measuring script, both inline, which the page's own policy would block in a frame that inherits it.
// The window keeps answering: no frame reached the page.
TEST_F(ConversationComplete, DiagramAndArtifact) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  script_title();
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
