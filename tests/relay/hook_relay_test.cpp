// The permission-hook helper and the MCP proxy helper, run as the built executable against a
// recording loopback listener and against the real relay with a handler applying the permission
// decision.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "permissions/decide.h"
#include "permissions/hook/hook.h"
#include "permissions/types.h"
#include "provider/hooks.h"
#include "provider/mcp/relay.h"
#include "provider/mcp/wire.h"
#include "system/fs.h"
#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin {
namespace {

using namespace std::chrono_literals;
namespace relay = provider::mcp::relay;
namespace wire = provider::mcp::wire;
namespace process = system::process;
namespace stdfs = std::filesystem;

constexpr std::string_view kRefusal = permissions::hook::kRefusal;

// A listener that records the one line of each connection and answers with `reply` (or closes
// without a line when it is empty).
class Recorder {
 public:
  // Port 0 lets the system pick a free port, which getsockname reads back. Listening starts before
  // the constructor returns, so a helper can connect as soon as it knows port(). The thread is
  // started in the body and not in the initialiser list, because it uses stop_, connections_,
  // mutex_ and lines_, which are declared after thread_ and would not exist yet.
  explicit Recorder(std::string reply) : reply_(std::move(reply)) {
    fd_ = process::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_.get(), 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // Connections are served one after another. The socket closes at the end of its round,
        // which is what a helper sees in place of an answer when reply_ is empty. A failed accept,
        // as after the destructor's shutdown, ends the thread.
        process::Fd sock(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!sock || stop_) return;
        connections_++;
        wire::Lines lines(sock.get());
        auto line = lines.next(SIZE_MAX);
        {
          // The line is stored before the reply goes out, so a test that has waited for the
          // helper's output finds it in lines(). A connection that closes without a line is stored
          // as an empty string.
          std::lock_guard lock(mutex_);
          lines_.push_back(line.value_or(""));
        }
        if (!reply_.empty()) system::fs::send_all(sock.get(), reply_ + "\n");
      }
    });
  }
  ~Recorder() {
    // Order matters: the flag is set, the shutdown wakes the thread out of accept, and the join
    // waits for it. The descriptor itself is closed afterwards with the members, so the thread
    // does not touch a closed one.
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::string reply_;
  process::Fd fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string variable(uint16_t port, std::string_view token = "tok") {
  // The Recorder does not check the token. The root /p and thread t1 come back in the request
  // lines the tests expect, and /p decides which paths count as outside the project.
  return json::write(Json{{"port", port}, {"root", "/p"}, {"thread", "t1"}, {"token", token}});
}

// Runs the helper with `input`; its printed bytes.
std::string run_hook(std::string_view dialect, std::string_view input, std::optional<std::string> var) {
  process::Command cmd(QUORBELIN_EXECUTABLE);
  cmd.append({"--permission-hook", dialect});
  // Without a variable the name is removed explicitly, so one set around the test run is not
  // inherited by the helper.
  if (var)
    cmd.set_env("QUORBELIN_PERMISSION_HOOK", *var);
  else
    cmd.remove_env("QUORBELIN_PERMISSION_HOOK");
  auto out = process::run(cmd, {.input = std::string(input), .timeout = 60s});
  // A refusal is told by the printed text and not by the exit status, so success is expected for
  // denied calls too. As empty output means the call goes on, this check is what reveals a helper
  // that did not run.
  EXPECT_TRUE(out && out->status.success());
  return out ? out->out : "";
}

std::string claude_deny(std::string_view reason) {
  return provider::hooks::answer(provider::types::AgentKind::Claude, std::string(reason));
}

// Every guarded row runs against two listeners, one that denies and one that allows, so the
// printed answer is seen to follow the relay's reply and not the input. Rows without a hook must
// not connect at all.
TEST(PermissionHook, RecordedInputsGiveTheExactRequestLineAndAnswer) {
  // A few rows show the derivation. Reading /etc/passwd with the root /p asks about its folder
  // /etc, while listing /etc asks about /etc itself. The patch yields new.txt, old.txt and
  // moved.txt, with the carriage return and spaces trimmed. A command given as a list has every
  // word quoted, so the word ls it's becomes 'ls it'\''s'. An empty Antigravity command is still
  // asked about, with no resources, while a Codex Bash call without a command is not guarded.
  struct Case {
    const char* dialect;
    const char* input;
    const char* hook;  // the "hook" object of the request line; nullptr: not guarded
  } cases[] = {
      {"claude", R"({"tool_name":"Bash","tool_input":{"command":"rm -rf x"}})",
       R"({"detail":"rm -rf x","kind":"command","resources":["rm -rf x"],"root":"/p","thread":"t1","title":"Run command"})"},
      {"claude", R"({"tool_name":"Edit","tool_input":{"file_path":"/p/a.rs"}})",
       R"({"detail":"/p/a.rs","kind":"edit","resources":["/p/a.rs"],"root":"/p","thread":"t1","title":"Edit files"})"},
      {"claude", R"({"tool_name":"Read","tool_input":{"file_path":"/etc/passwd"}})",
       R"({"detail":"/etc","kind":"folder","resources":["/etc"],"root":"/p","thread":"t1","title":"Read outside the project"})"},
      {"claude", R"({"tool_name":"WebFetch","tool_input":{"url":"https://a.org/x"}})",
       R"({"detail":"https://a.org/x","kind":"web","resources":["https://a.org/x"],"root":"/p","thread":"t1","title":"Fetch a web page"})"},
      {"claude", R"({"tool_name":"mcp__s__t","tool_input":{"q":"a  b"}})",
       R"({"detail":"{\"q\":\"a  b\"}","kind":"mcp","resources":["s/t"],"root":"/p","thread":"t1","title":"Use s__t"})"},
      {"claude", R"({"tool_name":"TodoWrite","tool_input":{}})", nullptr},
      {"codex",
       R"({"tool_name":"apply_patch","tool_input":{"command":"*** Begin Patch\r\n*** Add File: new.txt\n+hi\n*** Update File: old.txt\n*** Move to:  moved.txt \n*** End Patch"}})",
       R"({"detail":"new.txt, old.txt, moved.txt","kind":"edit","resources":["new.txt","old.txt","moved.txt"],"root":"/p","thread":"t1","title":"Edit files"})"},
      {"codex", R"({"tool_name":"Bash","tool_input":{"command":["bash","-lc","ls it's"]}})",
       R"({"detail":"'bash' '-lc' 'ls it'\\''s'","kind":"command","resources":["'bash' '-lc' 'ls it'\\''s'"],"root":"/p","thread":"t1","title":"Run command"})"},
      {"codex", R"({"tool_name":"Bash","tool_input":{"command":"ls -la"}})",
       R"({"detail":"ls -la","kind":"command","resources":["ls -la"],"root":"/p","thread":"t1","title":"Run command"})"},
      {"codex", R"({"tool_name":"Bash","tool_input":{}})", nullptr},
      {"codex", R"({"tool_name":"Read","tool_input":{"path":"/etc"}})", nullptr},
      {"codex", R"({"tool_name":"mcp__gh__list","tool_input":{"n":1}})",
       R"({"detail":"{\"n\":1}","kind":"mcp","resources":["gh/list"],"root":"/p","thread":"t1","title":"Use list from gh"})"},
      {"antigravity", R"({"toolCall":{"name":"read_file","args":{"AbsolutePath":"/etc/hosts"}}})",
       R"({"detail":"/etc/hosts","kind":"folder","resources":["/etc"],"root":"/p","thread":"t1","title":"Read outside the project"})"},
      {"antigravity", R"({"toolCall":{"name":"list_dir","args":{"DirectoryPath":"/etc"}}})",
       R"({"detail":"/etc","kind":"folder","resources":["/etc"],"root":"/p","thread":"t1","title":"Read outside the project"})"},
      {"antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":"make"}}})",
       R"({"detail":"make","kind":"command","resources":["make"],"root":"/p","thread":"t1","title":"Run command"})"},
      {"antigravity", R"({"toolCall":{"name":"write_to_file","args":{"TargetFile":"/p/a"}}})",
       R"({"detail":"/p/a","kind":"edit","resources":["/p/a"],"root":"/p","thread":"t1","title":"Edit files"})"},
      {"antigravity", R"({"toolCall":{"name":"read_url_content","args":{"Url":"https://a.org"}}})",
       R"({"detail":"https://a.org","kind":"web","resources":["https://a.org"],"root":"/p","thread":"t1","title":"Fetch a web page"})"},
      {"antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":""}}})",
       R"({"detail":"","kind":"command","resources":[],"root":"/p","thread":"t1","title":"Run command"})"},
      {"antigravity", R"({"toolCall":{"name":"view","args":{}}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialect) + " " + c.input);
    Recorder denying(R"({"deny":"No"})");
    std::string printed = run_hook(c.dialect, c.input, variable(denying.port()));
    bool antigravity = std::string_view(c.dialect) == "antigravity";
    if (!c.hook) {
      // Calls outside the guarded kinds go on without a question. Antigravity has to read an
      // explicit allow, where the other two dialects print nothing.
      EXPECT_EQ(denying.connections(), 0);
      EXPECT_EQ(printed, antigravity ? R"({"decision":"allow"})" : "");
      continue;
    }
    ASSERT_EQ(denying.lines().size(), 1u);
    EXPECT_EQ(denying.lines()[0], std::string(R"({"hook":)") + c.hook + R"(,"token":"tok"})");
    EXPECT_EQ(printed, antigravity ? R"({"decision":"deny","reason":"No"})" : claude_deny("No"));
    Recorder allowing(R"({"deny":null})");
    EXPECT_EQ(run_hook(c.dialect, c.input, variable(allowing.port())),
              antigravity ? R"({"decision":"allow"})" : "");
  }
}

constexpr const char* kBash = R"({"tool_name":"Bash","tool_input":{"command":"ls"}})";

// The first five rows are ways in which the relay fails the helper: no variable, text that is not
// JSON, a port above 65535 or of the wrong type, a listener that closes without a line. In the
// last two the same call goes on, once with port and token in the variable and once with the path
// of a file holding them.
TEST(PermissionHook, RefusesWhenTheRelayCannotBeUsed) {
  Recorder silent("");
  Recorder allowing(R"({"deny":null})");
  system::testing::TempDir dir;
  std::ofstream(dir.path() / "relay.json") << relay::endpoint_text("tok", allowing.port());
  struct Case {
    std::optional<std::string> var;
    std::string printed;
  } cases[] = {
      {std::nullopt, claude_deny(kRefusal)},
      {"{not json", claude_deny(kRefusal)},
      {R"({"port":70000,"token":"t"})", claude_deny(kRefusal)},
      {R"({"port":"x"})", claude_deny(kRefusal)},
      {variable(silent.port()), claude_deny(kRefusal)},
      {variable(allowing.port()), ""},
      {json::write(Json{{"relay", Json((dir.path() / "relay.json").string())}, {"thread", "t1"}}), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_hook("claude", kBash, c.var), c.printed) << c.var.value_or("(unset)");
  EXPECT_EQ(run_hook("antigravity", R"({"toolCall":{"name":"shell","args":{"cmd":"ls"}}})", std::nullopt),
            R"({"decision":"deny","reason":")" + std::string(kRefusal) + R"("})");
}

// An object whose deny is null lets the call go, whatever other keys it has. A string refuses with
// that text, even an empty one. Other shapes, such as false, a missing key or a JSON-RPC error,
// end in the fixed refusal, so a reply that is not understood does not pass for an allow.
TEST(PermissionHook, OnlyTheRelaysAllowAnswerLetsACallGo) {
  struct Case {
    const char* reply;
    std::string printed;
  } cases[] = {
      {R"({"deny":null})", ""},
      {R"({"deny":null,"note":1})", ""},
      {R"({"deny":"No"})", claude_deny("No")},
      {R"({"deny":""})", claude_deny("")},
      {"{}", claude_deny(kRefusal)},
      {"[]", claude_deny(kRefusal)},
      {"1", claude_deny(kRefusal)},
      {"true", claude_deny(kRefusal)},
      {"null", claude_deny(kRefusal)},
      {R"("deny")", claude_deny(kRefusal)},
      {R"({"deny":5})", claude_deny(kRefusal)},
      {R"({"deny":false})", claude_deny(kRefusal)},
      {R"({"deny":{}})", claude_deny(kRefusal)},
      {R"({"allow":true})", claude_deny(kRefusal)},
      {R"({"error":{"code":-32600,"message":"closed"},"id":null,"jsonrpc":"2.0"})", claude_deny(kRefusal)},
  };
  for (const auto& c : cases) {
    Recorder relay(c.reply);
    EXPECT_EQ(run_hook("claude", kBash, variable(relay.port())), c.printed) << c.reply;
    EXPECT_EQ(relay.connections(), 1) << c.reply;
  }
}

// `depth` arrays around 1.
std::string nested(size_t depth) {
  // nested(2) is [[1]]. It is built as text, so the 100000 levels used below need no JSON tree in
  // this process.
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

TEST(PermissionHook, InputItCannotReadIsRefusedAndAnyDepthJsonAllowsIsAsked) {
  const std::string cut = "… (cut here: the arguments are longer than 16 KiB)";
  // Going by the cut mark, 16 KiB are shown, which is 16384 bytes. In the row of 20000 x the
  // opening {"a":" takes 6 of them, which leaves 16378 x before the mark. The third row lacks one
  // closing brace. A byte that is not UTF-8 becomes U+FFFD, as a lone surrogate does. The expected
  // echo text is split before its A, as the hex escape in front would otherwise take the A for
  // another digit.
  struct Case {
    const char* dialect;
    std::string input;
    std::optional<std::string> detail;  // what the relay is asked about; nothing: refused unasked
  } cases[] = {
      {"claude", "not json", std::nullopt},
      {"claude", "", std::nullopt},
      {"antigravity", R"({"toolCall":{"name":"shell","args":{"cmd":"ls"}})", std::nullopt},
      {"claude", R"({"tool_name":"mcp__s__t","tool_input":{"a":)" + nested(200) + "}}",
       R"({"a":)" + nested(200) + "}"},
      {"codex", R"({"tool_name":"mcp__s__t","tool_input":{"a":)" + nested(200) + "}}",
       R"({"a":)" + nested(200) + "}"},
      {"antigravity", R"({"toolCall":{"name":"mcp__s__t","args":{"a":)" + nested(200) + "}}}",
       R"({"a":)" + nested(200) + "}"},
      // Deeper than any stack would take, and longer than a request shows.
      {"claude", R"({"tool_name":"mcp__s__t","tool_input":)" + nested(100000) + "}",
       std::string(permissions::hook::kArgumentsShown, '[') + cut},
      {"codex", R"({"tool_name":"mcp__s__t","tool_input":{"a":")" + std::string(20000, 'x') + R"("}})",
       R"({"a":")" + std::string(permissions::hook::kArgumentsShown - 6, 'x') + cut},
      // Lone surrogates become U+FFFD; a pair, an escaped backslash before "u" and other escapes stay.
      {"claude",
       R"({"tool_name":"Bash","tool_input":{"command":"echo \ud800 \udc00x \ud83d\ude00 \\ud800 \" \n \uD800\u0041"}})",
       "echo \xEF\xBF\xBD \xEF\xBF\xBDx \xF0\x9F\x98\x80 \\ud800 \" \n \xEF\xBF\xBD" "A"},
      {"claude", R"({"tool_name":"Bash","tool_input":{"command":"a\ud800"}})", "a\xEF\xBF\xBD"},
      {"claude", "{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"a\xFF\"}}", "a\xEF\xBF\xBD"},
      // The agent program's own JSON reader keeps the last of a repeated key, and so does the hook.
      {"claude", R"({"tool_name":"Bash","tool_input":{"command":"ls","command":"rm -rf x"}})", "rm -rf x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialect) + " " + c.input.substr(0, 160));
    Recorder denying(R"({"deny":"No"})");
    std::string printed = run_hook(c.dialect, c.input, variable(denying.port()));
    bool antigravity = std::string_view(c.dialect) == "antigravity";
    std::string reason(c.detail ? "No" : permissions::hook::kUnreadable);
    EXPECT_EQ(printed, antigravity ? json::write(Json{{"decision", "deny"}, {"reason", reason}}) : claude_deny(reason));
    if (!c.detail) {
      EXPECT_EQ(denying.connections(), 0);
      continue;
    }
    ASSERT_EQ(denying.lines().size(), 1u);
    // The arguments travel as a string inside the line, so their own depth does not count when the
    // line is parsed here.
    auto line = json::parse(denying.lines()[0]);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ((*line)["hook"]["detail"], *c.detail);
  }
}

TEST(PermissionHook, RetriesARefusedConnectionAfterAWhile) {
  // A socket bound but not listening refuses connections. It holds its port all along, so no other
  // test can take it, and it starts listening only after the helper's first attempt.
  process::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uint16_t port = ntohs(addr.sin_port);
  ASSERT_FALSE(wire::connect_loopback(port)) << "a bound socket that does not listen refuses";
  std::atomic<bool> answered{false};
  std::thread late([&] {
    std::this_thread::sleep_for(60ms);
    ::listen(fd.get(), 4);
    process::Fd sock(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Reading the request before answering shows that the retry sends its line. The word late
    // differs from the fixed refusal, so a helper that gave up would not match.
    wire::Lines lines(sock.get());
    if (lines.next(SIZE_MAX)) answered = true;
    system::fs::send_all(sock.get(), "{\"deny\":\"late\"}\n");
  });
  // The helper starts slower than 60 ms under sanitizers, so only a long start could miss the
  // refused first attempt; the answer must come from the listener either way.
  EXPECT_EQ(run_hook("claude", kBash, variable(port)), claude_deny("late"));
  late.join();
  EXPECT_TRUE(answered);
}

// ---- the real relay ---------------------------------------------------------------------------------

struct RelayFixture : ::testing::Test {
  system::testing::TempDir state;
  void start(relay::Limits limits = {}) {
    relay::start(state.path(), limits);
    ASSERT_TRUE(relay::wait_ready(10s));
  }
  uint16_t port() { return relay::relay_endpoint()->port; }
};

// A connection to the relay; what it answers to `line`, or nullopt when it closes without a line.
std::optional<std::string> exchange(uint16_t port, const std::string& line) {
  auto sock = wire::connect_loopback(port);
  if (!sock) return std::nullopt;
  system::fs::send_all(sock->get(), line);
  wire::Lines lines(sock->get());
  return lines.next(SIZE_MAX);
}

TEST_F(RelayFixture, WritesItsPrivateFileAndAnswersStillStartingBeforeAHandler) {
  start();
  auto file = state.path() / "mcp-relay.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto endpoint = *relay::relay_endpoint();
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"port":)" + std::to_string(endpoint.port) + R"(,"token":")" + endpoint.token + R"("})");
  EXPECT_EQ(endpoint.token.size(), 32u);

  auto token = permissions::hook::env(provider::types::AgentKind::Claude, "t1", "/p");
  ASSERT_EQ(token.vars.size(), 1u);
  // The text comes from the relay and is not kRefusal, so the helper did get through; with no
  // handler set the call is refused rather than let go.
  EXPECT_EQ(run_hook("claude", kBash, token.vars[0].second), claude_deny("Quorbelin is still starting"));
  EXPECT_TRUE(permissions::hook::env(provider::types::AgentKind::OpenCode, "t1", "/p").vars.empty());
}

// The handler the engine installs, reduced to the permission decision with one deny rule.
std::atomic<int> handled{0};
Locked<std::vector<Json>> seen;
void install_deciding_handler() {
  relay::set_hook_handler([](const Json& request) -> Json {
    // The count belongs to the process and nothing here sets it back. Tests compare it with exact
    // totals, 3 in one and 1 in another, so each needs a process of its own.
    handled++;
    seen.with([&](auto& s) { s.push_back(request); });
    permissions::types::PermissionSettings settings;
    settings.everywhere.rules.push_back(
        {"r1", permissions::types::PermissionKind::Command, "rm -rf", permissions::types::Effect::Deny});
    auto kind = json::parse_enum<permissions::types::PermissionKind>(request.value("kind", ""));
    permissions::decide::Target target =
        permissions::decide::Target::of_json(kind.value_or(permissions::types::PermissionKind::Command),
                                             request.value("resources", Json::array()));
    auto verdict = permissions::decide::answer(settings, std::nullopt, request.value("root", ""), target, {});
    // Refusing takes a decided verdict that does not allow; an undecided one gives the same null
    // as an allowed one.
    if (verdict.decided() && !verdict.decided()->allowed) return Json{{"deny", "Blocked by a deny rule"}};
    return Json{{"deny", nullptr}};
  });
}

// The thread and root of a token are fixed when it is made, and the relay puts them in place of
// what a request claims. The handler's record of requests shows this, as the printed answer could
// not.
TEST_F(RelayFixture, JudgesWithTheTokensOwnThreadAndRefusesOtherTokens) {
  start();
  install_deciding_handler();
  auto hook = permissions::hook::env(provider::types::AgentKind::Codex, "t1", "/real/root");
  ASSERT_EQ(hook.vars.size(), 1u);
  std::string var = hook.vars[0].second;
  EXPECT_EQ(run_hook("claude", R"({"tool_name":"Bash","tool_input":{"command":"rm -rf x"}})", var),
            claude_deny("Blocked by a deny rule"));
  EXPECT_EQ(run_hook("claude", kBash, var), "");
  EXPECT_EQ(handled, 2);

  // A request naming another thread and root is judged as the token's own.
  auto answer = exchange(
      port(), json::write(Json{
                  {"hook", {{"kind", "command"}, {"resources", {"ls"}}, {"root", "/"}, {"thread", "other"}}},
                  {"token", hook.token->token()}}) +
                  "\n");
  ASSERT_TRUE(answer);
  // The handler stores a request before it answers, so once the answer is here the last entry is
  // this one. It claimed thread other and root /, and reads t1 and /real/root.
  EXPECT_EQ(seen.with([](auto& s) { return s.back(); }).value("thread", ""), "t1");
  EXPECT_EQ(seen.with([](auto& s) { return s.back(); }).value("root", ""), "/real/root");

  // The relay's own token, a made-up one and a revoked one never reach the handler.
  Json wrong = json::parse(var).value();
  for (std::string bad : {relay::relay_endpoint()->token, std::string(32, 'a')}) {
    wrong["token"] = bad;
    EXPECT_EQ(run_hook("claude", kBash, json::write(wrong)), claude_deny(kRefusal));
  }
  hook.token.reset();
  EXPECT_EQ(run_hook("claude", kBash, var), claude_deny(kRefusal));
  // Two helper runs and the direct exchange make 3; the three refused runs added nothing.
  EXPECT_EQ(handled, 3);
}

// What the relay wrote on `fd` before closing it, or "(still open)" after 20 s. A reset counts as
// closed: the relay may leave bytes unread when it refuses a connection.
std::string until_closed(int fd) {
  // When the limit passes, read fails with an error other than the two handled below, which is how
  // a connection that stays open is told apart. Bytes read before a reset are still returned.
  wire::set_read_limit(fd, 20s);
  std::string all;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      all.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == ECONNRESET) return all;
    return "(still open)";
  }
}

// The line the relay writes before closing a connection it refuses.
std::string refusal_line(std::string_view why) {
  // A JSON-RPC error with a null id, as it answers no particular request; -32600 is the standard's
  // code for an invalid request. The newline is part of the text, because until_closed returns the
  // raw bytes.
  return json::write(Json{{"error", {{"code", -32600}, {"message", why}}}, {"id", nullptr}, {"jsonrpc", "2.0"}}) +
         "\n";
}
const std::string kLate =
    refusal_line("Quorbelin's relay closed the connection because its first line did not arrive in time");
const std::string kTooLong = refusal_line("Quorbelin's relay closed the connection because a line was too long");

// Two connections may wait with their first line still missing. The first two take both places, so
// the third is the one turned away, and a helper run at the end shows that the places come back.
TEST_F(RelayFixture, DropsSilentFirstLinesAndLimitsWaitingConnections) {
  start({.first_line = 64 * 1024, .first_line_time = 300ms, .unchecked = 2});
  install_deciding_handler();
  auto hook = permissions::hook::env(provider::types::AgentKind::Claude, "t1", "/p");
  {
    auto a = *wire::connect_loopback(port());
    auto b = *wire::connect_loopback(port());
    // Long enough for the relay to take in the first two, and short of their 300 ms, so that the
    // third arrives while both places are held.
    std::this_thread::sleep_for(100ms);
    auto c = *wire::connect_loopback(port());
    EXPECT_EQ(until_closed(c.get()), "");  // no place left: closed at once
    EXPECT_EQ(until_closed(a.get()), kLate);  // silent: closed at the deadline
    EXPECT_EQ(until_closed(b.get()), kLate);
  }
  // The places are free again.
  EXPECT_EQ(run_hook("claude", kBash, hook.vars[0].second), "");
  EXPECT_EQ(handled, 1);
}

// An endless first line is refused for its length. Its deadline is far off: on a loaded machine a
// megabyte through loopback can take longer than a short one, which would close it as late instead.
TEST_F(RelayFixture, RefusesAnEndlessFirstLine) {
  start({.first_line = 64 * 1024, .first_line_time = 60s, .unchecked = 2});
  auto big = *wire::connect_loopback(port());
  // 1 << 20 is 1048576 bytes, 16 times the limit of 65536, with no newline among them. The send
  // may break off when the relay closes, so its result is not checked.
  system::fs::send_all(big.get(), std::string(1 << 20, 'x'));
  auto said = until_closed(big.get());
  EXPECT_TRUE(said.empty() || said == kTooLong) << said;  // empty: reset, its bytes left unread
}

TEST_F(RelayFixture, ClosesAFirstLineThatTricklesPastItsDeadline) {
  // Here the length cannot be the reason for closing: the whole text is 60010 bytes, under the
  // limit of 65536. At 20 ms a byte it would need about 20 minutes, while the deadline falls after
  // some 15 bytes.
  start({.first_line = 64 * 1024, .first_line_time = 300ms, .unchecked = 64});
  auto sock = *wire::connect_loopback(port());
  // One byte every 20 ms: each read gets its byte long before any time limit on a single read.
  std::atomic<bool> closed{false};
  std::thread trickle([&] {
    std::string handshake = R"({"token":")" + std::string(60000, 'a');
    for (char c : handshake) {
      if (closed || !system::fs::send_all(sock.get(), std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(until_closed(sock.get()), kLate);
  closed = true;
  trickle.join();
}

TEST_F(RelayFixture, RefusesAnOverlongLineAfterTheHandshakeAndCloses) {
  start({.line = 4096});
  auto token = relay::issue_turn_token("t1", "/p");
  auto sock = *wire::connect_loopback(port());
  system::fs::send_all(sock.get(),
                 json::write(Json{{"server", "quorbelin"}, {"thread", "t1"}, {"token", token->token()}}) + "\n");
  // The text around the pad is 44 bytes long, so the lines have 4044 and 4144 bytes, one on either
  // side of the limit of 4096.
  std::string fits = json::write(Json{{"id", 1}, {"method", "ping"}, {"params", {{"pad", std::string(4000, 'x')}}}});
  std::string over = json::write(Json{{"id", 2}, {"method", "ping"}, {"params", {{"pad", std::string(4100, 'x')}}}});
  system::fs::send_all(sock.get(), fits + "\n");
  wire::Lines lines(sock.get());
  // This answer shows that the handshake was accepted. Reading it first also leaves the socket
  // empty, so the closing text below stands alone.
  EXPECT_EQ(lines.next(SIZE_MAX), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  system::fs::send_all(sock.get(), over + "\n");
  EXPECT_EQ(until_closed(sock.get()), kTooLong);
}

TEST_F(RelayFixture, OwnServerAnswersAndCancelsByTheIdsJsonText) {
  start();
  // A tool that runs for up to 500 rounds of 10 ms, 5 s in all, unless it is stopped. It names its
  // thread in the error, which lets the test see for whom it ran.
  relay::set_tool_handler([](std::string_view thread, std::string_view, const Json&,
                             const std::function<bool()>& stopped) -> Result<std::string> {
    for (int i = 0; i < 500 && !stopped(); ++i) std::this_thread::sleep_for(10ms);
    return stopped() ? fail(fmt::format("stopped for {}", thread)) : Result<std::string>("done");
  });
  auto token = relay::issue_turn_token("t1", "/p");
  auto sock = *wire::connect_loopback(port());
  system::fs::send_all(
      sock.get(),
      json::write(Json{{"server", "quorbelin"}, {"thread", "forged"}, {"token", token->token()}}) + "\n");
  system::fs::send_all(sock.get(), R"({"id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})"
                             "\n");
  system::fs::send_all(sock.get(), R"({"id":2,"method":"tools/list"})"
                             "\n");
  // No method at all: the request is answered with an error in which the method's name is empty,
  // hence the space before the closing quote in the expected text.
  system::fs::send_all(sock.get(), R"({"id":3})"
                             "\n");
  // A batch is not answered. The loop below reads four lines and needs the ids 1, 2, 3 and 7 among
  // them, so a reply to 9 would take the place of one.
  system::fs::send_all(sock.get(), R"([{"id":9,"method":"ping"}])"
                             "\n");
  system::fs::send_all(sock.get(),
                 R"({"id":7,"method":"tools/call","params":{"name":"request_secret","arguments":{}}})"
                 "\n");
  system::fs::send_all(sock.get(), R"({"method":"notifications/cancelled","params":{"requestId":"7"}})"
                             "\n");
  std::this_thread::sleep_for(200ms);
  // The tool is still running now, so the relay has to read further lines while a call is open;
  // otherwise the cancellation would wait until the tool ended.
  system::fs::send_all(sock.get(), R"({"method":"notifications/cancelled","params":{"requestId":7}})"
                             "\n");
  wire::Lines lines(sock.get());
  // Answers are sorted by the JSON text of their id, as they need not come in the order of the
  // requests. The number 7 has the key 7; a string id would keep its quotes.
  std::map<std::string, Json> by_id;
  for (int i = 0; i < 4; ++i) {
    auto line = lines.next(SIZE_MAX);
    ASSERT_TRUE(line);
    auto value = json::parse(*line).value();
    by_id[json::write(value["id"])] = value;
  }
  EXPECT_EQ(
      json::write(by_id["1"]["result"]),
      R"({"capabilities":{"tools":{}},"protocolVersion":"2099-01-01","serverInfo":{"name":"quorbelin","version":"26.11.10"}})");
  EXPECT_EQ(by_id["2"]["result"]["tools"][0]["name"], "request_secret");
  EXPECT_EQ(
      json::write(by_id["3"]),
      R"({"error":{"code":-32603,"message":"Quorbelin's own server does not answer "},"id":3,"jsonrpc":"2.0"})");
  // Cancelled by 7, not by "7"; and for the token's thread, not the one the handshake named.
  EXPECT_EQ(json::write(by_id["7"]["result"]),
            R"({"content":[{"text":"stopped for t1","type":"text"}],"isError":true})");
}

TEST_F(RelayFixture, ProxyHelperCarriesLinesAndReportsItsFailures) {
  start();
  auto token = relay::issue_turn_token("t1", "/p");
  auto file = token->relay_file();
  ASSERT_TRUE(file);
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The arguments after --mcp-proxy are the relay file, the server and, for the own server, the
  // thread. With no input given the helper reads an end at once.
  auto proxy = [](std::vector<std::string> args, std::string input = "") {
    process::Command cmd(QUORBELIN_EXECUTABLE);
    cmd.arg("--mcp-proxy").append(args);
    return process::run(cmd, {.input = input, .timeout = 60s}).value();
  };
  auto out = proxy({file->string(), "quorbelin", "t1"},
                   R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
                   "\n"
                   R"({"id":"a","method":"tools/call","params":{"name":"request_secret"}})"
                   "\n");
  EXPECT_EQ(out.status.code(), 0) << out.err;
  EXPECT_NE(out.out.find(R"("protocolVersion":"2025-03-26")"), std::string::npos) << out.out;
  // No tool handler is installed, so the call ends as a result with isError set and not as a
  // JSON-RPC error. The id a comes back as the string it was sent as.
  EXPECT_NE(
      out.out.find(
          R"({"id":"a","jsonrpc":"2.0","result":{"content":[{"text":"Quorbelin is still starting","type":"text"}],"isError":true}})"),
      std::string::npos)
      << out.out;

  // The relay's own token reaches only pooled servers, which are not running.
  out = proxy({(state.path() / "mcp-relay.json").string(), "github"}, R"({"id":1,"method":"ping"})"
                                                                      "\n");
  EXPECT_EQ(
      out.out,
      R"({"error":{"code":-32603,"message":"Quorbelin is not running the MCP server github"},"id":1,"jsonrpc":"2.0"})"
      "\n");
  // ...and never the own server, which acts for a chat only with that chat's turn token.
  out = proxy({(state.path() / "mcp-relay.json").string(), "quorbelin", "t1"}, R"({"id":1,"method":"ping"})"
                                                                               "\n");
  EXPECT_EQ(out.out, "");

  system::testing::TempDir dir;
  std::ofstream(dir.path() / "far.json") << R"({"port":70000,"token":"x"})";
  std::ofstream(dir.path() / "bad.json") << "{";
  // Wrong usage exits with 2 and an unusable relay with 1. A missing file and one that is not JSON
  // give the same text, while a readable file with port 70000 has one of its own.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"one"}, 2, "Usage: --mcp-proxy <relay file> <server> [thread]\n"},
      {{"a", "b", "c", "d"}, 2, "Usage: --mcp-proxy <relay file> <server> [thread]\n"},
      {{(dir.path() / "missing.json").string(), "s"}, 1, "Quorbelin is not running\n"},
      {{(dir.path() / "bad.json").string(), "s"}, 1, "Quorbelin is not running\n"},
      {{(dir.path() / "far.json").string(), "s"}, 1, "Quorbelin's relay file names no port\n"},
  };
  for (const auto& c : cases) {
    auto r = proxy(c.args);
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.err, c.err);
  }
  // The file lives as long as the token, so dropping the token takes it off the disk.
  token.reset();
  EXPECT_FALSE(stdfs::exists(*file));
}

TEST_F(RelayFixture, AntigravityFolderIsNamedByItsContentAndKeptWhenUnchanged) {
  start();
  system::testing::TempDir launch;
  provider::spec::TurnSpec spec;
  std::string instructions = "Be brief";
  spec.instructions = instructions;
  auto folder = provider::hooks::antigravity_dir(spec, launch.path());
  ASSERT_TRUE(folder && *folder);
  auto file = **folder / ".agents" / "hooks.json";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"quorbelin-pretooluse-0\""), std::string::npos);
  EXPECT_NE(text.find("--permission-hook antigravity"), std::string::npos);
  EXPECT_NE(text.find("\"quorbelin-sessionstart-0\""), std::string::npos);
  EXPECT_EQ((**folder).filename().string().size(), 16u);
  auto before = stdfs::last_write_time(file);
  // The pause moves the clock on, so that a second write would leave a later time on the file and
  // the last check would catch it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(provider::hooks::antigravity_dir(spec, launch.path()), folder);
  EXPECT_EQ(stdfs::last_write_time(file), before);
}

}  // namespace
}  // namespace quorbelin
