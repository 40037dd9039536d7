/*
 * Runs window tests by driving a WebKitGTK application through WebKitWebDriver over HTTP on the
 * loopback address. Outside a virtual display, a test's SetUp starts the same test again in a
 * child under xvfb-run and a private D-Bus session, and takes over its result; the child does the
 * real work. There launch_driver() has to come before start(), and start() before any page
 * command, since they set the port and the session that command() puts in each request. quit()
 * undoes both and can be called again. The variable named by kUnderDisplay both marks the child
 * and names the file that carries a skip's reason back to the parent.
 */
#include "shell/webdriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Handed to posix_spawn, so what setenv changed before, such as HOME in use_home(), reaches the
// children.
extern char** environ;

// These programs only drive other programs; their own leak check at exit, which stops the world with
// a tracer thread, sometimes fails among the children they started and would fail a passing run.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace quorbelin::webdriver {

using namespace std::chrono_literals;

// Returns the first executable match in PATH order, or an empty string. The system folders are
// added at the end, so they count only when PATH itself has no match.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/bin:/usr/sbin";
  size_t start = 0;
  // An empty entry, as in "/a::/b", leaves the bare name, which is looked up in the current
  // folder. After the last entry start becomes dirs.size() + 1, which ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// args must not be empty, and args[0] must be a path, because posix_spawn does not search PATH.
// Group 0 makes the child the leader of a new process group whose id is its pid, which lets quit()
// signal the child and its descendants in that group together. Returns -1 when the start fails.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int error = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return error == 0 ? pid : -1;
}

// Blocks until the child ends and reaps it, so call it once for a pid. The result follows the
// shell's habit: exit code 3 gives 3, an end by SIGTERM (15) gives 143.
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
  // The port in addr is still 0, which asks the kernel to choose a free one; getsockname then
  // reads the choice.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Returns a descriptor the caller must close, or -1 when nothing listens there; launch_driver()
// uses that as its test for readiness.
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
  // Limits each recv, not the whole reply. If the driver stays silent that long, the read loop in
  // http() ends instead of hanging.
  timeval timeout{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Opens one connection per request. "Connection: close" makes the driver end the stream after its
// reply, so reading to the end needs no Content-Length. The HTTP status is not looked at: an error
// the driver reports comes back as JSON, and command() recognises it there.
json http(int port, const std::string& method, const std::string& path, const json& body) {
  int fd = connect_to(port);
  if (fd < 0) throw std::runtime_error("cannot reach WebKitWebDriver");
  std::string payload = body.is_null() ? "" : body.dump();
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method != "GET") request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
  request += "\r\n" + payload;
  for (size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, hence the loop; MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE that would end the test program.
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
    // Each chunk is a hexadecimal size, a line break, the data and another line break. For
    // "5\r\nhello\r\n0\r\n\r\n", line_end is 1, the data starts at 3, and `at` moves to 10, where
    // size 0 ends the loop.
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

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

// EVP_DecodeBlock yields three bytes for every four characters and counts padding as zero bytes,
// so those are cut off afterwards: "TWE=" decodes to 3 bytes, and one '=' leaves the 2 of "Ma".
std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(std::max(n, 0)) - padding);
  return out;
}

fs::path test_output_folder() { return QUORBELIN_TEST_OUTPUT; }

bool under_display() { return std::getenv(kUnderDisplay) != nullptr; }

std::string missing_display_tools() {
  if (find_program("WebKitWebDriver").empty()) return "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)";
  // Inside the virtual display the other tools have already done their part, so only the driver
  // matters.
  if (under_display()) return {};
  if (find_program("xvfb-run").empty() || find_program("Xvfb").empty()) return "Xvfb is not installed (package xvfb)";
  if (find_program("dbus-run-session").empty()) return "dbus-run-session is not installed (package dbus)";
  return {};
}

int run_under_display(const std::vector<std::string>& args) {
  std::vector<std::string> command = {find_program("xvfb-run"), "-a"};
  // Runs happen in parallel: each looks for a free display from a starting number of its own. An X
  // server resets when its last client leaves and refuses new ones meanwhile; a test that restarts
  // the application would meet that moment, so the server never resets.
  command.insert(command.end(), {"-n", std::to_string(100 + getpid() % 800), "-s", "-screen 0 1920x1080x24 -noreset",
                                 find_program("dbus-run-session"), "--", fs::read_symlink("/proc/self/exe")});
  command.insert(command.end(), args.begin(), args.end());
  pid_t child = spawn(command);
  return child > 0 ? wait_for(child) : 127;
}

// Deletes whatever is in `home`, so pass only a throwaway folder. It changes this process's own
// environment, so it must run before the driver is spawned. The XDG variables are set as well
// because they take precedence over the defaults below HOME.
void use_home(const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  // Keeps GTK on the X display even where a Wayland session is around; the other two leave out the
  // accessibility bridge and have Mesa render without a graphics card.
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
}

Driver::~Driver() { quit(); }

// Throws here, whereas WindowTest's own version records a test failure and returns; that is why
// callers still return a value after calling it.
void Driver::fail(const std::string& message) { throw std::runtime_error(message); }

bool Driver::launch_driver() {
  driver_program_ = find_program("WebKitWebDriver");
  // The free port can be taken by another test before the driver binds it; the driver then ends, and
  // a new one tries another port. On a loaded machine the start takes seconds: the limit only ends a
  // run where it hangs.
  constexpr auto kListenLimit = 120s;
  // One deadline for the three attempts together, not one for each.
  auto deadline = std::chrono::steady_clock::now() + kListenLimit;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    port_ = free_port();
    driver_ = spawn({driver_program_, "--port=" + std::to_string(port_)});
    if (driver_ <= 0) {
      fail("WebKitWebDriver did not start");
      return false;
    }
    while (std::chrono::steady_clock::now() < deadline) {
      if (int fd = connect_to(port_); fd >= 0) {
        close(fd);
        return true;
      }
      int status = 0;
      // With WNOHANG this returns the pid only once the driver has ended, and reaps it too. The
      // pid may then pass to another process, so driver_ is cleared below before quit() could
      // signal it.
      if (waitpid(driver_, &status, WNOHANG) == driver_) break;
      std::this_thread::sleep_for(50ms);
    }
    // If the driver still runs when the time is up, driver_ stays set so that quit() can end it.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::cout << "WebKitWebDriver ended before it listened on port " << port_ << "; starting it again\n";
    driver_ = -1;
  }
  fail("WebKitWebDriver was not listening after " + std::to_string(kListenLimit.count()) + " s or three starts");
  return false;
}

// Needs a listening driver. Creating the session makes the driver launch `program` with `args`;
// the session id in the reply is what later commands use.
bool Driver::start(const std::string& program, const std::vector<std::string>& args) {
  json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", args}}}}}}}};
  // WebKitWebDriver chooses the port of the browser's inspector by asking the system for a free one
  // and letting it go again; with tests running side by side, another process can take it first, and
  // the browser then never reaches the driver ("Failed to start remote inspector server ... Address
  // already in use"). A new driver chooses another port.
  for (int attempt = 1;; ++attempt) {
    std::string why;
    // An exception from http() counts as a failed attempt, like a reply without a session id, so
    // both lead to the one retry.
    try {
      json reply = http(port_, "POST", "/session", caps);
      if (reply.is_object() && reply["value"].contains("sessionId")) {
        session_ = reply["value"]["sessionId"];
        return true;
      }
      why = "no session: " + reply.dump();
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (attempt == 2) {
      fail(why);
      return false;
    }
    std::cout << "the browser did not start (" << why << "); starting WebKitWebDriver again\n";
    quit();
    if (!launch_driver()) return false;
  }
}

void Driver::stop() {
  if (session_.empty()) return;
  // Cleared before the request, so if http() throws, a later stop() does not try the same session
  // again.
  std::string session = std::exchange(session_, {});
  http(port_, "DELETE", "/session/" + session);
}

// The session is deleted first, while the driver can still answer; an error there is dropped so
// that the driver's process group is ended in any case.
void Driver::quit() {
  try {
    stop();
  } catch (...) {
  }
  if (driver_ > 0) {
    kill(-driver_, SIGTERM);
    wait_for(driver_);
    driver_ = -1;
  }
}

// The driver reports an error as an object with "error" inside "value". A script that returns such
// an object itself would count as failed too; invoke() and page_call() wrap their results in "ok"
// or "err", so a command the page refuses comes back as an answer.
json Driver::command(const std::string& method, const std::string& path, const json& body) {
  json reply = http(port_, method, "/session/" + session_ + path, body);
  if (reply.is_object() && reply["value"].is_object() && reply["value"].contains("error"))
    fail(method + " " + path + ": " + reply.dump());
  return reply["value"];
}

json Driver::script(const std::string& source, json args) {
  return command("POST", "/execute/sync", {{"script", source}, {"args", args}});
}

// The driver adds a callback as the script's last argument and answers only when the script calls
// it, hence arguments[arguments.length - 1] in the callers.
json Driver::async_script(const std::string& source, json args) {
  return command("POST", "/execute/async", {{"script", source}, {"args", args}});
}

json Driver::invoke(const std::string& cmd, const json& args) {
  return async_script("const done = arguments[arguments.length - 1];"
                      "window.__invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: e}));",
                      {cmd, args});
}

// Makes the call through document events instead of window.__invoke. Replies to other calls arrive
// on the same event, so a random id picks out this one. Whoever takes the call cancels the event;
// dispatchEvent returning true means nobody did, and the script answers with an error at once
// instead of waiting for a reply.
json Driver::page_call(const std::string& cmd, const json& args) {
  return async_script(
      "const done = arguments[arguments.length - 1];"
      "const id = 1 + Math.floor(Math.random() * 1e9);"
      "const onReply = (event) => { const reply = JSON.parse(event.detail); if (reply.id !== id) return;"
      "  document.removeEventListener('quorbelin:reply', onReply);"
      "  done(reply.ok ? {ok: reply.value} : {err: reply.error}); };"
      "document.addEventListener('quorbelin:reply', onReply);"
      "const call = new CustomEvent('quorbelin:call',"
      "  {detail: JSON.stringify({id, cmd: arguments[0], args: arguments[1]}), cancelable: true});"
      "if (document.dispatchEvent(call)) done({err: 'no native side took the call'});",
      {cmd, args});
}

// The element reference found goes to /frame whole. Later scripts run inside that frame until
// leave_frames() selects the top page with a null id.
void Driver::enter_frame(const std::string& id) {
  json found = command("POST", "/element", {{"using", "css selector"}, {"value", "#" + id}});
  command("POST", "/frame", {{"id", found}});
}

void Driver::leave_frames() { command("POST", "/frame", {{"id", nullptr}}); }

void Driver::reload_page() {
  command("POST", "/refresh", json::object());
  wait_until("return window.__ready === true", [](const json& v) { return v == true; });
}

// Runs `source` at least once, even with a zero timeout, and then every 50 ms, so the script must
// bear being repeated.
json Driver::wait_until(const std::string& source, std::function<bool(const json&)> done,
                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  json value;
  do {
    value = script(source);
    if (done(value)) return value;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  fail("gave up waiting for " + source + "; last value " + value.dump());
  return value;
}

fs::path Driver::keep_screenshot(const std::string& name) {
  json png = command("GET", "/screenshot");
  // After a failed command the value is the driver's error object, not the base64 text of an
  // image.
  if (!png.is_string()) {
    fail("no screenshot: " + png.dump());
    return {};
  }
  fs::path file = test_output_folder() / name;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << base64_decode(png.get<std::string>());
  std::cout << "screenshot: " << file.string() << "\n";
  return file;
}

void WindowTest::fail(const std::string& message) { ADD_FAILURE() << message; }

void WindowTest::SetUp() {
#if defined(__SANITIZE_THREAD__)
  // The window is GTK, GLib and WebKit, none built for ThreadSanitizer: their own hand-overs
  // between threads read as races by the hundred, and the window runs too slowly for any wait of a
  // person's pace. The engine's threads are checked by the tests without a window.
  GTEST_SKIP() << "the window tests do not run under ThreadSanitizer: GTK, GLib and WebKit are not built for it";
#endif
  if (std::string missing = missing_display_tools(); !missing.empty()) GTEST_SKIP() << missing;
  if (!under_display()) {
    // Runs this same test in a child process on a virtual display with a private session bus.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path skip_file = fs::temp_directory_path() / ("quorbelin-webdriver-skip-" + std::to_string(getpid()));
    // A file left by an earlier process with the same pid would otherwise be read as this test's
    // skip reason.
    fs::remove(skip_file);
    setenv(kUnderDisplay, skip_file.c_str(), 1);
    int status =
        run_under_display({std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    // Unset again so that the next test in this process also takes the parent's path.
    unsetenv(kUnderDisplay);
    // The child writes this file only when it skips; if it is absent, the reason stays empty and
    // the test counts as passed.
    std::ifstream skipped(skip_file);
    std::string reason((std::istreambuf_iterator<char>(skipped)), {});
    fs::remove(skip_file);
    delegated_ = true;
    ASSERT_EQ(status, 0) << "the test failed on the virtual display (its output is above)";
    if (!reason.empty()) GTEST_SKIP() << reason;
    return;
  }
  home_ = fs::temp_directory_path() / ("quorbelin-webdriver-" + std::to_string(getpid()));
  use_home(home_);
  sanitizer_reports_ = test_output_folder() / "sanitizer-reports" / std::to_string(getpid());
  fs::remove_all(sanitizer_reports_);
  fs::create_directories(sanitizer_reports_);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* own = std::getenv(name);
    std::string options = own && *own ? std::string(own) + ":" : "";
    // Added after the options already set: "halt_on_error=0" becomes
    // "halt_on_error=0:log_path=…/report". The runtime appends the process id to that name, so
    // each program writes a file of its own.
    setenv(name, (options + "log_path=" + (sanitizer_reports_ / "report").string()).c_str(), 1);
  }
  // Comes before the launch because a child's environment is fixed when it is spawned.
  prepare_environment();
  ASSERT_TRUE(launch_driver());
}

void WindowTest::TearDown() {
  // First, so the programs have ended before their reports are read and their home is removed.
  quit();
  if (!home_.empty()) fs::remove_all(home_);
  if (!sanitizer_reports_.empty()) {
    for (const auto& file : report_files(sanitizer_reports_)) {
      std::ifstream in(file);
      std::string report((std::istreambuf_iterator<char>(in)), {});
      std::cout << "== " << file.string() << "\n" << report << "\n";
      if (std::string fault = sanitizer_fault(report); !fault.empty())
        ADD_FAILURE() << "a sanitizer stopped a program of the window (" << file.filename().string() << "):\n" << fault;
      else
        fs::remove(file);
    }
    std::error_code ignored;
    fs::remove(sanitizer_reports_, ignored);  // kept when a fault's report is in it
  }
}

// Sorted because a directory is listed in no fixed order; a folder that cannot be opened gives an
// empty list.
std::vector<fs::path> report_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string sanitizer_fault(const std::string& report) {
  // A leak found at exit is not a fault of the run; memory errors and undefined behaviour are.
  bool memory = report.find("ERROR: AddressSanitizer") != std::string::npos;
  bool undefined = report.find("runtime error:") != std::string::npos;
  if (!memory && !undefined) return {};
  // The first lines and frames of each stack: enough to find the fault from a cut log.
  std::string fault;
  std::istringstream lines(report);
  int frames = 0;
  for (std::string line; std::getline(lines, line);) {
    size_t first = line.find_first_not_of(' ');
    bool frame = first != std::string::npos && line[first] == '#';
    if (frame) {
      // Frame "#0" starts a new stack, so the count starts over and frames #0 to #7 of each are
      // kept. The cut below turns "#3 0x55d0 in f a.cc:9" into "#3 in f a.cc:9".
      if (line.compare(first, 3, "#0 ") == 0) frames = 0;
      if (++frames > 8) continue;
      // "#3 0x55d0c0a1 in name file:line": the address says nothing in another run.
      if (size_t in = line.find(" in "); in != std::string::npos) line = line.substr(0, line.find(' ', first)) + line.substr(in);
    } else if (line.find("ERROR:") == std::string::npos && line.find("SUMMARY:") == std::string::npos &&
               line.find("runtime error:") == std::string::npos && line.find(" by thread ") == std::string::npos &&
               line.find("Thread T") == std::string::npos && line.find("READ of") == std::string::npos &&
               line.find("WRITE of") == std::string::npos) {
      continue;
    }
    fault += line + "\n";
  }
  return fault;
}

namespace {

// A skip inside the virtual display is handed back to the parent through a file.
class SkipReporter : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    // In the parent, SetUp has unset the variable by the time a test ends, so only the child
    // writes the file.
    const char* file = std::getenv(kUnderDisplay);
    if (file == nullptr || !info.result()->Skipped()) return;
    std::ofstream out(file);
    for (int i = 0; i < info.result()->total_part_count(); ++i) out << info.result()->GetTestPartResult(i).message();
  }
};
// The initialiser is there for its side effect: it registers the listener before main runs, and
// GoogleTest then owns the object.
const bool kSkipReporter = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipReporter);
  return true;
}();

}  // namespace

}  // namespace quorbelin::webdriver
