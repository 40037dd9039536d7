// The real window, driven through WebKitWebDriver (Debian's webkit2gtk-driver) on a virtual display
// with a private session bus: the page comes from the application's own scheme, calls are
// answered, events and channel messages arrive in order, refused calls reject with their
// sentence, the page cannot leave the application or run scripts the policy does not list, and the
// window keeps its minimum size. Screenshots are kept under test-output/ in the build folder.
//
// Each test starts itself again under `xvfb-run -a dbus-run-session` unless it already runs there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// This program only drives other programs; its own leak check at exit, which stops the world with a
// tracer thread, sometimes fails among the children it started and would fail a passing test.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kUnderDisplay = "QUORBELIN_WEBDRIVER_CHILD";

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/bin:/usr/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, so that it ends with its children
  posix_spawnattr_setpgroup(&attr, 0);
  int error = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return error == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// One HTTP/1.1 exchange with the driver on loopback; the reply's JSON body.
json http(int port, const std::string& method, const std::string& path, const json& body = nullptr) {
  int fd = connect_to(port);
  if (fd < 0) throw std::runtime_error("cannot reach WebKitWebDriver");
  std::string payload = body.is_null() ? "" : body.dump();
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method != "GET") request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
  request += "\r\n" + payload;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no HTTP answer from WebKitWebDriver");
  std::string head = reply.substr(0, head_end), content = reply.substr(head_end + 4);
  if (head.find("chunked") != std::string::npos) {
    std::string joined;
    for (size_t at = 0;;) {
      size_t line_end = content.find("\r\n", at);
      size_t size = std::stoul(content.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      joined += content.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    content = joined;
  }
  return content.empty() ? json(nullptr) : json::parse(content);
}

// What a shell command printed on its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(std::max(n, 0)) - padding);
  return out;
}

class WebDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_program_ = find_program("WebKitWebDriver");
    if (driver_program_.empty()) GTEST_SKIP() << "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)";
    if (std::getenv(kUnderDisplay) == nullptr) {
      std::string xvfb_run = find_program("xvfb-run"), dbus = find_program("dbus-run-session");
      if (xvfb_run.empty() || find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
      if (dbus.empty()) GTEST_SKIP() << "dbus-run-session is not installed (package dbus)";
      rerun_under_display(xvfb_run, dbus);
      return;
    }
    home_ = fs::temp_directory_path() / ("quorbelin-webdriver-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The application and its web processes get a home of their own and a plain X11 display.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    port_ = free_port();
    driver_ = spawn({driver_program_, "--port=" + std::to_string(port_)});
    ASSERT_GT(driver_, 0);
    for (int i = 0; i < 100; ++i) {
      int fd = connect_to(port_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "WebKitWebDriver did not start listening";
  }

  void TearDown() override {
    if (!session_.empty()) {
      try {
        http(port_, "DELETE", "/session/" + session_);
      } catch (...) {
      }
    }
    if (driver_ > 0) {
      kill(-driver_, SIGTERM);
      wait_for(driver_);
    }
    if (!home_.empty()) fs::remove_all(home_);
  }

  // Runs this same test in a child process on a virtual display with a private session bus.
  void rerun_under_display(const std::string& xvfb_run, const std::string& dbus) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    fs::path skip_file = fs::temp_directory_path() / ("quorbelin-webdriver-skip-" + std::to_string(getpid()));
    fs::remove(skip_file);
    setenv(kUnderDisplay, skip_file.c_str(), 1);
    std::string self = fs::read_symlink("/proc/self/exe");
    // Tests run in parallel: each looks for a free display from a starting number of its own.
    std::string first_display = std::to_string(100 + getpid() % 800);
    pid_t child =
        spawn({xvfb_run, "-a", "-n", first_display, "-s", "-screen 0 1920x1080x24", dbus, "--", self, filter});
    int status = wait_for(child);
    unsetenv(kUnderDisplay);
    std::ifstream skipped(skip_file);
    std::string reason((std::istreambuf_iterator<char>(skipped)), {});
    fs::remove(skip_file);
    delegated_ = true;
    ASSERT_EQ(status, 0) << "the test failed on the virtual display (its output is above)";
    if (!reason.empty()) GTEST_SKIP() << reason;
  }

  // Starts a WebDriver session with the program; false (and a skip) when there is nothing to drive.
  void start(const std::string& program) {
    json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
    json reply = http(port_, "POST", "/session", caps);
    ASSERT_TRUE(reply["value"].contains("sessionId")) << reply.dump();
    session_ = reply["value"]["sessionId"];
  }

  json command(const std::string& method, const std::string& path, const json& body = nullptr) {
    json reply = http(port_, method, "/session/" + session_ + path, body);
    if (reply.is_object() && reply["value"].is_object() && reply["value"].contains("error"))
      ADD_FAILURE() << method << " " << path << ": " << reply.dump();
    return reply["value"];
  }

  json script(const std::string& source, json args = json::array()) {
    return command("POST", "/execute/sync", {{"script", source}, {"args", args}});
  }

  // Calls a native command through the page's own bridge: {"ok": value} or {"err": sentence}.
  json invoke(const std::string& cmd, const json& args = json::object()) {
    return command("POST", "/execute/async",
                   {{"script", "const done = arguments[arguments.length - 1];"
                               "window.__invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: e}));"},
                    {"args", {cmd, args}}});
  }

  // Calls a native command the way any page of the application does, through the relay's DOM
  // events: {"ok": value} or {"err": sentence}.
  json page_call(const std::string& cmd, const json& args = json::object()) {
    return command(
        "POST", "/execute/async",
        {{"script",
          "const done = arguments[arguments.length - 1];"
          "const id = 1 + Math.floor(Math.random() * 1e9);"
          "const onReply = (event) => { const reply = JSON.parse(event.detail); if (reply.id !== id) return;"
          "  document.removeEventListener('quorbelin:reply', onReply);"
          "  done(reply.ok ? {ok: reply.value} : {err: reply.error}); };"
          "document.addEventListener('quorbelin:reply', onReply);"
          "const call = new CustomEvent('quorbelin:call',"
          "  {detail: JSON.stringify({id, cmd: arguments[0], args: arguments[1]}), cancelable: true});"
          "if (document.dispatchEvent(call)) done({err: 'no native side took the call'});"},
         {"args", {cmd, args}}});
  }

  // Switches WebDriver into the frame with that id, or back to the top frame.
  void enter_frame(const std::string& id) {
    json found = command("POST", "/element", {{"using", "css selector"}, {"value", "#" + id}});
    command("POST", "/frame", {{"id", found}});
  }
  void leave_frames() { command("POST", "/frame", {{"id", nullptr}}); }

  void reload_page() {
    command("POST", "/refresh", json::object());
    wait_until("return window.__ready === true", [](const json& v) { return v == true; });
  }

  void stop() {
    if (session_.empty()) return;
    http(port_, "DELETE", "/session/" + session_);
    session_.clear();
  }

  json wait_until(const std::string& source, std::function<bool(const json&)> done) {
    json value;
    for (int i = 0; i < 200; ++i) {
      value = script(source);
      if (done(value)) return value;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "gave up waiting for " << source << "; last value " << value.dump();
    return value;
  }

  void keep_screenshot(const std::string& name) {
    json png = command("GET", "/screenshot");
    ASSERT_TRUE(png.is_string());
    fs::create_directories(QUORBELIN_TEST_OUTPUT);
    std::ofstream(fs::path(QUORBELIN_TEST_OUTPUT) / name, std::ios::binary) << base64_decode(png.get<std::string>());
    std::cout << "screenshot: " << (fs::path(QUORBELIN_TEST_OUTPUT) / name).string() << "\n";
  }

  bool delegated_ = false;
  std::string driver_program_;
  fs::path home_;
  int port_ = 0;
  pid_t driver_ = -1;
  std::string session_;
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

  // The view stays on the application's pages.
  for (std::string target : {"https://example.com/", "file:///etc/hostname", "about:blank"}) {
    script("window.location.href = arguments[0]; return true", {target});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(command("GET", "/url"), "quorbelin://localhost/index.html") << target;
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

  // Plants the frame: {attribute: value} on a new iframe, or a blob: document for "blob".
  const std::string plant =
      "const [kind, attributes] = arguments; document.getElementById('planted')?.remove();"
      "const frame = document.createElement('iframe'); frame.id = 'planted';"
      "for (const [k, v] of Object.entries(attributes)) frame.setAttribute(k, v);"
      "if (kind === 'blob') frame.src = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));"
      "document.body.appendChild(frame); return true;";
  // In the frame: listens to the page's answers, and calls through the page's relay.
  const std::string probe =
      "const done = arguments[arguments.length - 1]; const seen = window.__seen = [];"
      "let took = 'blocked';"
      "try {"
      "  parent.document.addEventListener('quorbelin:reply', (e) => seen.push(e.detail));"
      "  const call = new parent.CustomEvent('quorbelin:call',"
      "    {detail: JSON.stringify({id: 900001, cmd: 'echo', args: {from: 'frame'}}), cancelable: true});"
      "  took = !parent.document.dispatchEvent(call);"
      "} catch (e) {}"
      "setTimeout(() => done({took, seen}), 500);";

  struct Case {
    std::string name, kind;
    json attributes;
  };
  const Case reaching[] = {
      {"srcdoc without a sandbox", "srcdoc", {{"srcdoc", "<p>agent</p>"}}},
      {"srcdoc with allow-same-origin", "srcdoc",
       {{"srcdoc", "<p>agent</p>"}, {"sandbox", "allow-scripts allow-same-origin"}}},
      {"blob: document", "blob", json::object()},
      {"empty frame", "blank", json::object()},
  };
  for (const Case& c : reaching) {
    SCOPED_TRACE(c.name);
    reload_page();
    EXPECT_EQ(invoke("echo", {{"before", true}}), json({{"ok", {{"before", true}}}}));
    script(plant, {c.kind, c.attributes});
    std::this_thread::sleep_for(300ms);
    enter_frame("planted");
    json tried = command("POST", "/execute/async", {{"script", probe}, {"args", json::array()}});
    // The frame's own call: either the relay never hears of it, or it is refused.
    for (const json& reply : tried["seen"]) EXPECT_EQ(json::parse(reply.get<std::string>())["ok"], false) << reply;
    leave_frames();
    EXPECT_EQ(invoke("echo", {{"secret", "kept-from-frames"}}), json({{"err", refused}}));
    enter_frame("planted");
    json seen = script("return window.__seen");
    EXPECT_EQ(seen.dump().find("kept-from-frames"), std::string::npos) << seen.dump();
    leave_frames();
  }
  reload_page();
  EXPECT_EQ(invoke("echo", {{"after", "reload"}}), json({{"ok", {{"after", "reload"}}}}));

  // An artifact's frame (scripts, no shared origin) can reach nothing and changes nothing.
  script(plant, {"srcdoc", {{"srcdoc", "<p>artifact</p>"}, {"sandbox", "allow-scripts"}}});
  std::this_thread::sleep_for(300ms);
  enter_frame("planted");
  EXPECT_EQ(command("POST", "/execute/async", {{"script", probe}, {"args", json::array()}}),
            json({{"took", "blocked"}, {"seen", json::array()}}));
  leave_frames();
  EXPECT_EQ(invoke("echo", {{"artifact", "shown"}}), json({{"ok", {{"artifact", "shown"}}}}));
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
  std::this_thread::sleep_for(500ms);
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
  EXPECT_EQ(page_call("read_log", {{"channel", "main.log"}, {"offset", 0}}),
            json({{"err", "This command is not available yet"}}));
  stop();

  start(QUORBELIN_APP);
  json threads = page_call("list_threads");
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

}  // namespace

// A skip inside the virtual display is handed back to the parent through a file.
class SkipReporter : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const char* file = std::getenv(kUnderDisplay);
    if (file == nullptr || !info.result()->Skipped()) return;
    std::ofstream out(file);
    for (int i = 0; i < info.result()->total_part_count(); ++i) out << info.result()->GetTestPartResult(i).message();
  }
};
static const bool kSkipReporter = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipReporter);
  return true;
}();
