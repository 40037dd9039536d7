// The real window, driven through WebKitWebDriver (Debian's webkit2gtk-driver) on a virtual display
// with a private session bus: the page comes from the application's own scheme, calls are
// answered, events and channel messages arrive in order, refused calls reject with their
// sentence, the page cannot leave the application or run scripts the policy does not list, and the
// window keeps its minimum size. Screenshots are kept under test-output/ in the build folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/thread_list.h"
#include "shell/webdriver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorbelin::webdriver;

class WebDriverTest : public WindowTest {};

// Native dialogs under WebDriver answer from the queue file the test writes.
class DialogQueueTest : public WindowTest {
 protected:
  void prepare_environment() override {
    answers_ = home_ / "dialog-answers.json";
    setenv("QUORBELIN_DIALOG_ANSWERS", answers_.c_str(), 1);
  }
  void queue(const std::string& text) { std::ofstream(answers_) << text; }
  json queued() {
    std::ifstream in(answers_);
    return json::parse(in, nullptr, false);
  }
  fs::path answers_;
};

TEST_F(WebDriverTest, ThePageTalksToNativeCodeOnlyThroughTheShell) {
  if (delegated_) return;
  start(QUORBELIN_FIXTURE);
  EXPECT_EQ(command("GET", "/url"), "quorbelin://localhost/index.html");
  EXPECT_EQ(command("GET", "/title"), "Quorbelin");
  wait_until("return window.__ready === true", [](const json& v) { return v == true; });

  EXPECT_EQ(invoke("echo", {{"a", 1}, {"text", "caf\u00e9 \u2014 \u2028"}}),
            json({{"ok", {{"a", 1}, {"text", "caf\u00e9 \u2014 \u2028"}}}}));
  EXPECT_EQ(invoke("echo_async", {{"b", {1, 2}}}), json({{"ok", {{"b", {1, 2}}}}}));
  EXPECT_EQ(invoke("fail_with", {{"message", "Chat not found"}}), json({{"err", "Chat not found"}}));
  EXPECT_EQ(invoke("no_such_command"), json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(invoke("plugin:window|set_title", {{"value", "x"}}),
            json({{"err", "Command plugin:window|set_title not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:app|version"), json({{"ok", "26.11.10"}}));
  EXPECT_EQ(invoke("plugin:window|title"), json({{"ok", "Quorbelin"}}));
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            json({{"err", "Not allowed to open url file:///etc/passwd"}}));

  // Window events and channel messages reach the page in the order native code sent them.
  script("window.__received.length = 0");
  EXPECT_EQ(invoke("stream", {{"onEvent", "__CHANNEL__:7"}, {"count", 20}}), json({{"ok", {{"sent", 20}}}}));
  json received = wait_until("return window.__received", [](const json& v) { return v.size() >= 40; });
  ASSERT_EQ(received.size(), 40u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(received[2 * i], json({{"kind", "event"}, {"name", "test-event"}, {"payload", {{"i", i}}}}));
    EXPECT_EQ(received[2 * i + 1], json({{"kind", "channel"}, {"id", 7}, {"seq", i}, {"payload", {{"i", i}}}}));
  }

  // Files of the application's scheme say what they are, to fetch() as well.
  EXPECT_EQ(command("POST", "/execute/async",
                    {{"script", "const done = arguments[arguments.length - 1];"
                                "fetch('/assets/model-Tst.json').then(r => done(r.headers.get('content-type')), e => done(String(e)));"},
                     {"args", json::array()}}),
            "application/json");

  // The content-security policy: the listed inline script ran, one the page added itself did not.
  EXPECT_EQ(script("return [window.__inlineHashed === true, window.__inlineUnhashed === undefined]"), json({true, true}));

  // A sandboxed frame (an agent's artifact) finds no handler, no relay and no way into the page.
  EXPECT_EQ(wait_until("return window.__artifact || null", [](const json& v) { return !v.is_null(); }),
            json({{"handler", "undefined"}, {"relayTook", false}, {"parentDocument", "blocked"}}));

  // The view stays on the application's pages. A refused navigation leaves no trace in the page, so
  // the script waits until the window has decided: the assignment schedules the navigation, a task
  // after it has asked the window about it, and the window answers a call sent after that question
  // only once it has answered the question. The document is still the same one.
  script("window.__stayed = true");
  for (std::string target : {"https://example.com/", "file:///etc/hostname", "about:blank"}) {
    EXPECT_EQ(async_script("const [target, done] = arguments; window.location.href = target;"
                           "setTimeout(() => window.__invoke('echo', {after: target}).then(done, done), 0);",
                           {target}),
              json({{"after", target}}));
    EXPECT_EQ(command("GET", "/url"), "quorbelin://localhost/index.html") << target;
    EXPECT_EQ(script("return window.__stayed === true"), true) << target;
  }

  // Local files show through the preview scheme only once allowed, under their exact path.
  fs::path picture = home_ / "My Pictures" / "#1 dot.png";
  fs::create_directories(picture.parent_path());
  std::ofstream(picture, std::ios::binary) << base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
  const std::string load_picture =
      "const done = arguments[arguments.length - 1];"
      "const url = 'quorbelin-preview://localhost' + arguments[0].split('/').map(encodeURIComponent).join('/');"
      "const img = new Image(); img.onload = () => done('loaded ' + img.naturalWidth); img.onerror = () => done('refused');"
      "img.src = url;";
  EXPECT_EQ(command("POST", "/execute/async", {{"script", load_picture}, {"args", {picture.string()}}}), "refused");
  EXPECT_EQ(invoke("allow_preview_for_test", {{"path", picture.string()}}), json({{"ok", nullptr}}));
  EXPECT_EQ(command("POST", "/execute/async", {{"script", load_picture}, {"args", {picture.string()}}}), "loaded 1");
  EXPECT_EQ(command("POST", "/execute/async", {{"script", load_picture}, {"args", {(home_ / "other.png").string()}}}),
            "refused");

  // 1600 x 960 at start; the person cannot make it smaller than 1024 x 640.
  EXPECT_EQ(script("return [window.innerWidth, window.innerHeight]"), json({1600, 960}));
  command("POST", "/window/rect", {{"width", 600}, {"height", 400}});
  json size = wait_until("return [window.innerWidth, window.innerHeight]",
                         [](const json& v) { return v[0] != 1600 || v[1] != 960; });
  EXPECT_EQ(size, json({1024, 640}));
  json rect = command("GET", "/window/rect");
  EXPECT_GE(rect["width"].get<int>(), 1024);
  EXPECT_GE(rect["height"].get<int>(), 640);
  keep_screenshot("shell-fixture.png");

  // The window offers its icon in the sizes GTK 3 passes on to X11.
  if (find_program("xwininfo").empty() || find_program("xprop").empty()) {
    std::cout << "the window's icons are not checked: xwininfo and xprop are not installed (package x11-utils)\n";
    return;
  }
  std::string tree = output_of("xwininfo -root -tree");
  size_t named = tree.find("\"Quorbelin\"");
  ASSERT_NE(named, std::string::npos) << tree;
  std::string id = tree.substr(tree.rfind("0x", named), tree.find(' ', tree.rfind("0x", named)) - tree.rfind("0x", named));
  // _NET_WM_ICON: width, height and the pixels of each icon in turn.
  std::string icons = output_of("xprop -len 1000000 -notype -id " + id + " 32c _NET_WM_ICON");
  std::vector<unsigned long> numbers;
  for (size_t at = icons.find('='); at != std::string::npos && at + 1 < icons.size(); at = icons.find(',', at + 1))
    numbers.push_back(std::strtoul(icons.c_str() + at + 1, nullptr, 10));
  std::vector<std::pair<unsigned long, unsigned long>> sizes;
  for (size_t at = 0; at + 1 < numbers.size(); at += 2 + numbers[at] * numbers[at + 1])
    sizes.emplace_back(numbers[at], numbers[at + 1]);
  EXPECT_EQ(sizes, (std::vector<std::pair<unsigned long, unsigned long>>{
                       {256, 256}, {128, 128}, {64, 64}, {48, 48}, {32, 32}, {16, 16}}));
}

// Frames whose script can reach the page's own document: the interface never makes them, but if
// one ever shows up, no call of that document is answered any more, answers and events stop, and
// only a reload serves the page again.
TEST_F(WebDriverTest, AFrameThatCanReachThePageEndsItsBridge) {
  if (delegated_) return;
  start(QUORBELIN_FIXTURE);
  wait_until("return window.__ready === true", [](const json& v) { return v == true; });
  const std::string refused =
      "Quorbelin stopped answering this page: a frame in it can reach the page's own scripts. Reload the window";

  // Plants the frame: {attribute: value} on a new iframe, or a blob: document for "blob". The page
  // counts the frame's load events.
  const std::string plant =
      "const [kind, attributes] = arguments; document.getElementById('planted')?.remove();"
      "const frame = document.createElement('iframe'); frame.id = 'planted';"
      "for (const [k, v] of Object.entries(attributes)) frame.setAttribute(k, v);"
      "if (kind === 'blob') frame.src = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));"
      "window.__plantedLoads = 0; frame.addEventListener('load', () => window.__plantedLoads++);"
      "document.body.appendChild(frame); return true;";
  // Enters the planted frame once it shows the document it keeps, so that the probe does not run in
  // one that is about to be replaced. The window decides on the frame's navigation before the next
  // command of the driver reaches the page, as both go the same way: a document it lets through
  // has loaded once the frame's load event came; one it refuses (blob:) leaves the frame its first,
  // empty document, which never fires one.
  auto enter_planted = [&](bool loads) {
    wait_until("return window.__plantedLoads", [&](const json& v) { return !loads || v.get<int>() >= 1; });
    enter_frame("planted");
  };
  // In the frame: listens to the page's answers, and calls through the page's relay; whether the
  // relay took the call.
  const std::string probe =
      "const seen = window.__seen = []; let took = 'blocked';"
      "try {"
      "  parent.document.addEventListener('quorbelin:reply', (e) => seen.push(e.detail));"
      "  const call = new parent.CustomEvent('quorbelin:call',"
      "    {detail: JSON.stringify({id: 900001, cmd: 'echo', args: {from: 'frame'}}), cancelable: true});"
      "  took = !parent.document.dispatchEvent(call);"
      "} catch (e) {}"
      "return took;";

  struct Case {
    std::string name, kind;
    json attributes;
    bool loads;  // whether the window lets the frame's document load
  };
  const Case reaching[] = {
      {"srcdoc without a sandbox", "srcdoc", {{"srcdoc", "<p>agent</p>"}}, true},
      {"srcdoc with allow-same-origin", "srcdoc",
       {{"srcdoc", "<p>agent</p>"}, {"sandbox", "allow-scripts allow-same-origin"}}, true},
      {"blob: document", "blob", json::object(), false},
      {"empty frame", "blank", json::object(), true},
  };
  for (const Case& c : reaching) {
    SCOPED_TRACE(c.name);
    reload_page();
    EXPECT_EQ(invoke("echo", {{"before", true}}), json({{"ok", {{"before", true}}}}));
    script(plant, {c.kind, c.attributes});
    enter_planted(c.loads);
    script(probe);
    leave_frames();
    EXPECT_EQ(invoke("echo", {{"secret", "kept-from-frames"}}), json({{"err", refused}}));
    // Answers are handed over in the order of the calls, so any answer to the frame's own call came
    // before the page's: the frame's call is refused (or the relay never heard of it), and the
    // page's answer is not read out to the frame.
    enter_frame("planted");
    json seen = script("return window.__seen");
    for (const json& reply : seen) EXPECT_EQ(json::parse(reply.get<std::string>())["ok"], false) << reply;
    EXPECT_EQ(seen.dump().find("kept-from-frames"), std::string::npos) << seen.dump();
    leave_frames();
  }
  reload_page();
  EXPECT_EQ(invoke("echo", {{"after", "reload"}}), json({{"ok", {{"after", "reload"}}}}));

  // An artifact's frame (scripts, no shared origin) can reach nothing and changes nothing.
  script(plant, {"srcdoc", {{"srcdoc", "<p>artifact</p>"}, {"sandbox", "allow-scripts"}}});
  enter_planted(true);
  EXPECT_EQ(script(probe), "blocked");
  leave_frames();
  EXPECT_EQ(invoke("echo", {{"artifact", "shown"}}), json({{"ok", {{"artifact", "shown"}}}}));
  enter_frame("planted");
  EXPECT_EQ(script("return window.__seen"), json::array());
  leave_frames();
}

TEST_F(WebDriverTest, TheApplicationShowsItsEmbeddedPage) {
  if (delegated_) return;
  start(QUORBELIN_APP);
  EXPECT_EQ(command("GET", "/url"), "quorbelin://localhost/index.html");
  EXPECT_EQ(command("GET", "/title"), "Quorbelin");
  // The placeholder page asks the shell for the version; the real interface has its own page.
  if (script("return document.getElementById('version') !== null") == true)
    wait_until("return document.getElementById('version').textContent",
               [](const json& v) { return v == "26.11.10"; });

  // Once the engine is open the page is served with the settings record as the settings read
  // answers it, so its first frame can be the real screen; the page takes the block out.
  json settings = page_call("get_settings");
  ASSERT_TRUE(settings.contains("ok")) << settings;
  std::string page = async_script("const done = arguments[arguments.length - 1];"
                                  "fetch('/index.html').then((r) => r.text()).then(done, (e) => done(String(e)));")
                         .get<std::string>();
  const std::string open = R"(<script type="application/json" id="quorbelin-settings">)";
  size_t start = page.find(open), end = page.find("</script>", start);
  ASSERT_NE(start, std::string::npos) << page;
  EXPECT_EQ(json::parse(page.substr(start + open.size(), end - start - open.size())), settings["ok"]);
  EXPECT_EQ(script("return document.getElementById('quorbelin-settings') === null"), true);
  // The picture is taken once the page shows its first screen and that frame has been painted: the
  // second animation frame after it starts only when the first has been drawn.
  wait_until("return document.getElementById('root')?.childElementCount ?? 1", [](const json& v) { return v.get<int>() > 0; });
  async_script("const done = arguments[arguments.length - 1];"
               "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  keep_screenshot("quorbelin-window.png");
}

TEST_F(WebDriverTest, WhatThePageCreatesIsStillThereAfterARestart) {
  if (delegated_) return;
  start(QUORBELIN_APP);
  fs::create_directories(home_ / "work" / "demo");
  json project = page_call("add_project", {{"path", (home_ / "work" / "demo").string()}});
  ASSERT_TRUE(project.contains("ok")) << project.dump();
  // Set-up, which runs while the page loads, made the launch's log folder and the database before
  // the page's first call was answered.
  fs::path logs = home_ / ".local/state/quorbelin/logs";
  ASSERT_TRUE(fs::is_directory(logs));
  ASSERT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(fs::directory_iterator(logs)->path() / "main.log"));
  EXPECT_TRUE(fs::exists(home_ / "data/quorbelin/quorbelin.db"));
  std::string project_id = project["ok"]["id"];
  json thread = page_call(
      "create_thread",
      {{"request", {{"projectId", project_id}, {"agent", "claude"}, {"accessMode", "supervised"}, {"planMode", false}}}});
  ASSERT_TRUE(thread.contains("ok")) << thread.dump();
  EXPECT_EQ(thread["ok"]["title"], "New task");
  EXPECT_EQ(page_call("rename_thread", {{"id", thread["ok"]["id"]}, {"title", "Kept"}}), json({{"ok", nullptr}}));
  json log = page_call("read_log", {{"channel", "main.log"}, {"offset", 0}});
  ASSERT_TRUE(log.contains("ok")) << log.dump();
  EXPECT_FALSE(log["ok"]["text"].get<std::string>().empty()) << "the launch's main log as the page reads it";
  stop();

  start(QUORBELIN_APP);
  json threads = quorbelin::testing::listed_threads(page_call("list_threads"));
  ASSERT_TRUE(threads.contains("ok")) << threads.dump();
  ASSERT_EQ(threads["ok"].size(), 1u);
  EXPECT_EQ(threads["ok"][0]["id"], thread["ok"]["id"]);
  EXPECT_EQ(threads["ok"][0]["title"], "Kept");
  EXPECT_EQ(threads["ok"][0]["projectId"], project_id);
  json settings = page_call("get_settings");
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  EXPECT_EQ(settings["ok"]["projects"], json::array({project["ok"]}));
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 2) << "a log folder per launch";
}

TEST_F(DialogQueueTest, DialogsTakeTheirAnswersFromTheQueueInOrder) {
  if (delegated_) return;
  start(QUORBELIN_FIXTURE);
  wait_until("return window.__ready === true", [](const json& v) { return v == true; });
  const json message = {{"message", "Delete?"}, {"buttons", "yesNo"}};
  const json open = {{"directory", false}, {"multiple", true}};

  // No file yet: every dialog is cancelled.
  EXPECT_EQ(invoke("plugin:dialog|message", message), json({{"ok", false}}));
  EXPECT_EQ(invoke("plugin:dialog|open", open), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("plugin:dialog|save", json::object()), json({{"ok", nullptr}}));

  queue(R"([true, ["/w/a.txt", "/w/b.txt"], "/w/out.md", "/w/one", false, null])");
  EXPECT_EQ(invoke("plugin:dialog|message", message), json({{"ok", true}}));
  EXPECT_EQ(queued(), json::parse(R"([["/w/a.txt", "/w/b.txt"], "/w/out.md", "/w/one", false, null])"));
  EXPECT_EQ(invoke("plugin:dialog|open", open), json({{"ok", {"/w/a.txt", "/w/b.txt"}}}));
  EXPECT_EQ(invoke("plugin:dialog|save", json::object()), json({{"ok", "/w/out.md"}}));
  // A single path answers an open dialog as a list of one.
  EXPECT_EQ(invoke("plugin:dialog|open", json::object()), json({{"ok", {"/w/one"}}}));
  EXPECT_EQ(invoke("plugin:dialog|message", message), json({{"ok", false}}));
  EXPECT_EQ(invoke("plugin:dialog|save", json::object()), json({{"ok", nullptr}}));
  EXPECT_EQ(queued(), json::array());
  EXPECT_EQ(invoke("plugin:dialog|message", message), json({{"ok", false}}));

  // A queue that is not a JSON array cancels and is left as the test wrote it.
  queue("[true,");
  EXPECT_EQ(invoke("plugin:dialog|message", message), json({{"ok", false}}));
  std::ifstream in(answers_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[true,");
}

}  // namespace

// A crashed application is named with the lines that find the fault; a leak list at its exit is not
// a fault of the run.
TEST(SanitizerReports, AMemoryErrorIsCutToItsStacksAndALeakListIsNoFault) {
  const std::string use_after_free =
      "=================================================================\n"
      "==18058==ERROR: AddressSanitizer: heap-use-after-free on address 0x61900051a600 at pc 0x7f7b953e5a59\n"
      "READ of size 8 at 0x61900051a600 thread T131\n"
      "    #0 0x7f7b953e5a59 in quorbelin::Runner::interrupt(int) /src/runner.cpp:210\n"
      "    #1 0x7f7b953e5b00 in std::thread::_State_impl::_M_run() /usr/include/thread:12\n"
      "\n"
      "0x61900051a600 is located 0 bytes inside of 1024-byte region\n"
      "freed by thread T4 here:\n"
      "    #0 0x7f7b96 in operator delete(void*) asan_new_delete.cpp:152\n"
      "SUMMARY: AddressSanitizer: heap-use-after-free /src/runner.cpp:210 in quorbelin::Runner::interrupt(int)\n";
  EXPECT_EQ(sanitizer_fault(use_after_free),
            "==18058==ERROR: AddressSanitizer: heap-use-after-free on address 0x61900051a600 at pc 0x7f7b953e5a59\n"
            "READ of size 8 at 0x61900051a600 thread T131\n"
            "    #0 in quorbelin::Runner::interrupt(int) /src/runner.cpp:210\n"
            "    #1 in std::thread::_State_impl::_M_run() /usr/include/thread:12\n"
            "freed by thread T4 here:\n"
            "    #0 in operator delete(void*) asan_new_delete.cpp:152\n"
            "SUMMARY: AddressSanitizer: heap-use-after-free /src/runner.cpp:210 in quorbelin::Runner::interrupt(int)\n");
  EXPECT_EQ(sanitizer_fault("==7==ERROR: LeakSanitizer: detected memory leaks\n"
                            "Direct leak of 24 byte(s) in 1 object(s) allocated from:\n    #0 0x1 in malloc\n"),
            "");
  EXPECT_NE(sanitizer_fault("/src/a.cpp:3:5: runtime error: signed integer overflow\n"), "");
}
