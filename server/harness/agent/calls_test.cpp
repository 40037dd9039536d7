// The tool-call step driven as the application drives it: the agent's events are read off its
// standard output (a pipe in place of descriptor 1), and a thread playing the application answers
// the ones that wait with the application's own reply writers through a pipe that the bridge's
// input reader forwards into the agent's input channel.
#include "harness/agent/calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json_members.h"
#include "harness/agent/input.h"
#include "harness/tools/dispatch.h"
#include "provider/api/turn.h"
#include "system/fs.h"
#include "system/lines.h"
#include "system/test_support.h"
#include "threads/attachments.h"

namespace quorbelin::harness::agent::turn {
namespace {

namespace fs = std::filesystem;
namespace api = provider::api::turn;
using system::testing::TempDir;

// What the application writes back for one event: reply lines, or it closes the bridge's input
// (it stopped the turn).
struct Answer {
  // Sent in this order, each with a newline added, before `close_input` is looked at, so one
  // answer can hold both replies and a close.
  std::vector<std::string> lines;
  bool close_input = false;
};
using Responder = std::function<Answer(const Json& event)>;

// The application's usual reply: approvals and questions answered with `allow`, a tool call with
// `output`.
Answer reply(const Json& event, bool allow, const Result<std::string>& output = std::string("ran")) {
  // `allow` plays no part for a tool call and `output` none for the other events, so one responder
  // can serve a call that is first approved and then run. A failed `output` stands for a tool that
  // reports an error.
  if (event["type"] == "api.mcp_call") return {{api::mcp_reply(event["id"], output)}};
  return {{api::approval_reply(event, allow, {})}};
}

// Both the starting responder and the one for cases that are not about refusal: approvals are
// granted and a tool call yields "ran".
const Responder kAllow = [](const Json& event) { return reply(event, true); };

// The application's end of the bridge's two pipes.
class Application {
 public:
  // Descriptor 1 becomes the writing end of one pipe and the agent's input channel is fed from the
  // other. The descriptors are stored before the two threads start, because the threads read them
  // without a lock.
  Application() {
    int out[2], in[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(in), 0);
    // Text already buffered has to leave for the old standard output now; after the switch it
    // would end up in the event pipe.
    std::fflush(stdout);
    // The copy serves twice: the destructor restores standard output from it, and the reader
    // thread passes foreign output on through it.
    saved_stdout_ = ::dup(STDOUT_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[1]);
    events_fd_ = out[0];
    input_read_ = in[0];
    input_write_ = in[1];
    auto [to, from] = channel::unbounded<Json>();
    input_ = std::move(from);
    // The sending half of the channel moves into this thread, which runs until the input pipe
    // reaches its end. That takes `close_input`, from the responder's answer or from the
    // destructor.
    forwarder_ = std::thread([this, to = std::move(to)]() mutable {
      input::Lines lines(input_read_);
      input::forward(lines, std::move(to));
    });
    reader_ = std::thread([this] { read_events(); });
  }

  // The order matters: each thread is joined only after the pipe it reads has lost its writing
  // end, and the descriptors a thread uses are closed only after that join.
  ~Application() {
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    // Restoring descriptor 1 dropped this process's last writing end of the event pipe, as the
    // constructor closed `out[1]`, so the reader comes to the end of its input. Joining before
    // that would wait forever. `saved_stdout_` stays open until here because the reader may still
    // write to it.
    reader_.join();
    ::close(saved_stdout_);
    // The forwarder blocks on its pipe until the writing end is gone, so this has to come before
    // its join. It does nothing if a test has already closed the input.
    close_input();
    forwarder_.join();
    ::close(input_read_);
    ::close(events_fd_);
  }

  // Moves the receiver out, so it can be handed over once per Application; `open` in the fixture
  // therefore runs once per test.
  channel::Receiver<Json> input() { return std::move(*input_); }

  // The reader thread calls the responder under the same mutex, so a swap cannot fall in the
  // middle of an answer; it holds from the next waiting event on.
  void answer_with(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  // The events of call `id`, from its "api.tool" to its "api.tool_done", once that has come.
  std::vector<Json> events_of(const std::string& id) {
    // The agent's events travel through a pipe and another thread, so they may arrive after the
    // call has returned to the test. Hence the wait rather than a plain look at `events_`.
    std::unique_lock lock(mutex_);
    auto ended = [&] {
      for (const Json& e : events_)
        if (e["type"] == "api.tool_done" && e["id"] == id) return true;
      return false;
    };
    // The time limit turns a missing end into a test failure instead of a hang. The caller then
    // gets an empty list, which `last` and `types_of` accept.
    if (!changed_.wait_for(lock, system::testing::kStuck, ended)) {
      ADD_FAILURE() << "call " << id << " never ended";
      return {};
    }
    std::vector<Json> out;
    bool started = false;
    for (const Json& e : events_) {
      if (e["type"] == "api.tool" && e["id"] == id) started = true;
      if (started) out.push_back(e);
      if (e["type"] == "api.tool_done" && e["id"] == id) break;
    }
    // Counted over everything recorded so far, not just the slice above, so a second start before
    // or after the slice shows up too.
    int starts = 0, ends = 0;
    for (const Json& e : events_) {
      // Each comparison adds 1 when it holds and 0 when it does not.
      starts += e["type"] == "api.tool" && e["id"] == id;
      ends += e["type"] == "api.tool_done" && e["id"] == id;
    }
    EXPECT_EQ(starts, 1) << "call " << id;
    EXPECT_EQ(ends, 1) << "call " << id;
    return out;
  }

  // The -1 left behind marks the pipe as closed, so a second call does nothing and later answers
  // are dropped rather than written to a closed descriptor.
  void close_input() {
    std::lock_guard lock(input_lock_);
    if (input_write_ >= 0) ::close(input_write_);
    input_write_ = -1;
  }

 private:
  // Runs on the reader thread until the event pipe ends. Each event is first recorded, then
  // announced to `events_of`, and then answered if the agent waits for it.
  void read_events() {
    system::lines::Reader lines(events_fd_);
    while (auto line = lines.next()) {
      auto event = json::parse(*line);
      if (!event || !event->is_object() || !json::text_at(*event, "type")) {
        // Not the agent's: the test's own output, passed on.
        (void)!::write(saved_stdout_, line->data(), line->size());
        continue;
      }
      Answer answer;
      // The event types that block the agent. The others are recorded without asking the
      // responder, so a responder need not handle them.
      static const std::set<std::string> kWaits = {"api.approval", "api.check", "api.question", "api.mcp_call"};
      {
        // Recording comes before the reply is written, so once the agent acts on an answer, the
        // event that asked for it is already in `events_`.
        std::lock_guard lock(mutex_);
        events_.push_back(*event);
        // The responder runs with `mutex_` held. It must not call `events_of` or `answer_with`,
        // which lock the same mutex and would deadlock.
        if (kWaits.contains((*event)["type"].get<std::string>())) answer = responder_(*event);
      }
      changed_.notify_all();
      // A write can block while the pipe is full, so it happens under its own lock with `mutex_`
      // already released; `events_of` is not held up by it.
      std::lock_guard lock(input_lock_);
      for (const std::string& reply : answer.lines)
        if (input_write_ >= 0) (void)system::fs::write_all(input_write_, reply + "\n");
      // Comes after the lines, so that replies given in the same answer still reach the pipe
      // before it ends.
      if (answer.close_input && input_write_ >= 0) {
        ::close(input_write_);
        input_write_ = -1;
      }
    }
  }

  int saved_stdout_ = -1, events_fd_ = -1, input_read_ = -1, input_write_ = -1;
  // Empty until the constructor has made the channel, which yields both halves at once.
  std::optional<channel::Receiver<Json>> input_;
  // `mutex_` guards `events_` and `responder_`; `input_lock_` guards `input_write_`. The two are
  // not held together, so there is no locking order to keep.
  std::mutex mutex_, input_lock_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  Responder responder_ = kAllow;
  std::thread forwarder_, reader_;
};

// The conversion to a string relies on `read_events`, which records only objects whose "type" is
// text.
std::vector<std::string> types_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e["type"]);
  return out;
}

// For an empty list this gives a shared null value, since `back()` of an empty vector is
// undefined. Otherwise the reference points into the caller's list; the tests that pass a
// temporary use the result within the same expression.
const Json& last(const std::vector<Json>& events) {
  static const Json none;
  return events.empty() ? none : events.back();
}

// A hook of the turn request: `script` run for `event` on the tools `matcher` matches.
Json hook(const fs::path& script, std::string_view event, std::optional<std::string> matcher) {
  // A hook without a matcher is sent with a JSON null there, not with the member left out.
  return {{"action", {{"command", script.string()}, {"type", "command"}}},
          {"event", event},
          {"matcher", matcher ? Json(*matcher) : Json()},
          {"timeoutSecs", 30}};
}

// Member order matters here: `agent` is destroyed first, while the pipes and threads of `app`
// still run, and `dir` last, after everything that may use files in it.
class Calls : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "project";
  fs::path sessions = dir / "sessions";
  // The folder for long outputs is named after the session, so this has to match the "sessionId"
  // that `open` sends.
  fs::path own_output = sessions / "s1";
  Application app;
  // Empty until `open`, because the agent is built from a request that each test shapes for
  // itself.
  std::optional<Agent> agent;

  // The agent of a turn request with `changes` made to it.
  Agent& open(const Json& changes = Json::object()) {
    // Just the project folder is made here. A test that needs the sessions folder beforehand
    // creates it itself.
    fs::create_directories(root);
    Json line{{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m1"},          {"provider", "Local"},
              {"root", root.string()},              {"sessionsDir", sessions.string()}, {"sessionId", "s1"},
              {"text", "hi"},                       {"imagesOk", true},        {"mode", "supervised"},
              {"plan", false}};
    // Each change replaces a whole top-level member; nested values are not merged. Without a
    // change the mode is "supervised", in which a shell command asks for approval.
    for (const auto& [key, value] : changes.items()) line[key] = value;
    // The request is written out as text and parsed again, so the agent starts from what
    // `read_request` makes of a line, as it would with the application.
    auto request = read_request(json::write(line));
    EXPECT_TRUE(request) << request.error();
    agent.emplace(Agent::open(std::move(*request), app.input()));
    return *agent;
  }

  // Blocks the test thread until the call is over. Meanwhile the reader thread answers what the
  // agent asks, so the responder has to be set before this.
  CallResult call(const std::string& id, const std::string& name, const std::string& arguments) {
    return agent->call({.id = id, .name = name, .arguments = arguments});
  }
};

// ---- every call starts and ends once, whatever happens --------------------------------------------

TEST_F(Calls, EveryCallStartsAndEndsOnceWhateverHappens) {
  auto refuse = dir / "refuse.sh";
  auto marker = dir / "hook-ran";
  // Exit code 2 is the hook's refusal and its standard error the reason. The spaces around the
  // reason check that it is trimmed, since the expected output has none; the marker file shows
  // whether the script ran.
  system::testing::write_script(refuse, "touch '" + marker.string() + "'\necho '  no guarded calls ' >&2\nexit 2\n");
  open({{"hooks", Json::array({hook(refuse, "preToolUse", "guarded")})}});
  const std::string kNotJson = "The arguments were not valid JSON (";
  const std::string kCutOff = "Your reply reached the output limit, so these arguments were cut off (";
  const std::string kDenied =
      "The user denied this. Do not retry it; ask what they would like instead, or carry on another way.";
  const std::string kPlanShown =
      "The plan is shown to the user. Call update_plan again with the whole list each time a step starts or "
      "finishes.";
  // One call with what it must lead to. `cut_off` is copied to the agent before the call, and
  // `events` is the complete list of event types expected, in order.
  struct Case {
    std::string name, arguments;
    bool cut_off = false;
    Responder answer = kAllow;
    std::string output;  // the whole text, or its start for the parser's messages
    bool error;
    std::vector<std::string> events;
  } cases[] = {
      {"update_plan", "", false, kAllow, kPlanShown, false, {"api.tool", "api.todos", "api.tool_done"}},
      {"update_plan", " \n\t ", false, kAllow, kPlanShown, false, {"api.tool", "api.todos", "api.tool_done"}},
      {"guarded", "{\"path\": \"a", false, kAllow, kNotJson, true, {"api.tool", "api.tool_done"}},
      {"guarded", "{\"path\": \"a", true, kAllow, kCutOff, true, {"api.tool", "api.tool_done"}},
      {"guarded", "{\"path\": \"a\"}", false, kAllow, "no guarded calls", true, {"api.tool", "api.tool_done"}},
      {"bash",
       "{\"command\": \"rm -rf /\"}",
       false,
       [](const Json& e) { return reply(e, false); },
       kDenied,
       true,
       {"api.tool", "api.approval", "api.tool_done"}},
      {"bash",
       "{\"command\": \"ls\"}",
       false,
       [](const Json& e) { return reply(e, true, fail("bash: nope")); },
       "bash: nope",
       true,
       {"api.tool", "api.approval", "api.mcp_call", "api.tool_done"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new id for each case, because recorded events pile up over the test and `events_of`
    // accepts just one start and one end per id.
    std::string id = "c" + std::to_string(n++);
    SCOPED_TRACE(id + " " + c.name + " " + c.arguments);
    app.answer_with(c.answer);
    // The two broken cases have identical arguments, so this flag alone decides which of the two
    // sentences comes back.
    agent->cut_off = c.cut_off;
    auto result = call(id, c.name, c.arguments);
    auto events = app.events_of(id);
    EXPECT_EQ(types_of(events), c.events);
    EXPECT_TRUE(result.output.starts_with(c.output)) << result.output;
    // These two sentences go on with the parser's own message, so just their start is fixed. The
    // remaining cases are compared in full below.
    if (c.output == kNotJson || c.output == kCutOff) {
      if (!events.empty()) {
        // Arguments that cannot be read give nothing to sum up, yet the call is still announced.
        EXPECT_EQ(events[0]["summary"], "");
      }
      // The parser's message must give the position of the error and close its bracket before the
      // sentence goes on with a full stop or a semicolon.
      EXPECT_TRUE(RE2::PartialMatch(result.output, R"(\(.*line 1 column \d+\)[.;] )")) << result.output;
    } else {
      EXPECT_EQ(result.output, c.output);
    }
    // The application must be shown the same text the model gets.
    EXPECT_EQ(last(events)["output"], result.output);
    EXPECT_EQ(last(events)["error"], c.error);
    EXPECT_FALSE(result.plan_proposed);
    EXPECT_EQ(fs::exists(marker), c.output == "no guarded calls") << "only a call with readable arguments meets hooks";
    // Cleared so that the next case starts without a marker; removing a file that is not there is
    // no error.
    fs::remove(marker);
  }
}

// The application stops the turn by closing the bridge's input; every wait then ends at once.
TEST_F(Calls, InputClosingWhileAnApprovalWaitsDeniesItAndNothingWaitsAfterwards) {
  open();
  // Closes the input without any reply, so the approval can end only through the close.
  app.answer_with([](const Json&) { return Answer{.close_input = true}; });
  const std::string kDenied =
      "The user denied this. Do not retry it; ask what they would like instead, or carry on another way.";
  // A closed input counts as a refusal for an approval, with the same sentence as an explicit no,
  // so the command does not run.
  EXPECT_EQ(call("a", "bash", R"({"command":"make"})").output, kDenied);
  EXPECT_EQ(types_of(app.events_of("a")), (std::vector<std::string>{"api.tool", "api.approval", "api.tool_done"}));
  EXPECT_TRUE(agent->input_closed);
  // The application sees the events but has no way to answer; every call below returns regardless.
  app.answer_with([](const Json&) { return Answer{}; });
  // What a wait without an answer becomes depends on its kind: questions and secrets say the user
  // did not answer, a tool says it did not finish, and an approval is again a denial.
  struct Case {
    std::string name, arguments, output;
    std::vector<std::string> events;
  } later[] = {
      {"ask_user", R"({"questions":[{"question":"Which?"}]})", "The turn ended before the user answered",
       {"api.tool", "api.question", "api.tool_done"}},
      {"request_secret", R"({"label":"t"})", "The turn ended before the user answered",
       {"api.tool", "api.mcp_call", "api.tool_done"}},
      {"job_output", R"({"id":"1"})", "The turn ended before the tool finished",
       {"api.tool", "api.mcp_call", "api.tool_done"}},
      {"bash", R"({"command":"make"})", kDenied, {"api.tool", "api.approval", "api.tool_done"}},
  };
  int n = 0;
  for (const Case& c : later) {
    std::string id = "later" + std::to_string(n++);
    auto result = call(id, c.name, c.arguments);
    EXPECT_EQ(result.output, c.output) << c.name;
    auto events = app.events_of(id);
    EXPECT_EQ(types_of(events), c.events) << c.name;
    EXPECT_EQ(last(events)["error"], true);
  }
}

TEST_F(Calls, InputClosingWhileTheShellRunsEndsTheCall) {
  // Full access replaces the approval by "api.check", which waits for a reply as well. The
  // responder below therefore allows the check and closes the input at the tool call, once the
  // command counts as running.
  open({{"mode", "full-access"}});
  app.answer_with([](const Json& e) { return e["type"] == "api.mcp_call" ? Answer{.close_input = true} : reply(e, true); });
  EXPECT_EQ(call("b", "bash", R"({"command":"sleep 100"})").output, "The turn ended before the tool finished");
  EXPECT_EQ(types_of(app.events_of("b")), (std::vector<std::string>{"api.tool", "api.check", "api.mcp_call", "api.tool_done"}));
  // A later question ends without an answer too, although the input closed during a call of
  // another kind.
  EXPECT_EQ(call("q", "ask_user", R"({"questions":[{"question":"Go?"}]})").output,
            "The turn ended before the user answered");
}

// ---- where calls go --------------------------------------------------------------------------------

TEST_F(Calls, ShellAndSecretsGoToTheApplicationsOwnServer) {
  open({{"mode", "full-access"}});
  app.answer_with([](const Json& e) {
    if (e["type"] != "api.mcp_call") return reply(e, true);
    // The reply repeats the tool and its arguments, so the call's output shows exactly what the
    // application was given.
    return reply(e, true, fmt::format("{} ran with {}", e["tool"].get<std::string>(), json::write(e["arguments"])));
  });
  auto shell = call("s", "bash", R"({"command":"git status","timeout":5})");
  EXPECT_EQ(shell.output, R"(bash ran with {"command":"git status","timeout":5})");
  auto events = app.events_of("s");
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"api.tool", "api.check", "api.mcp_call", "api.tool_done"}));
  // Comparing the whole event also catches extra members. The timeout stays a number, and the
  // event carries the call's own id, by which the reply is matched.
  EXPECT_EQ(events[2], (Json{{"arguments", {{"command", "git status"}, {"timeout", 5}}},
                             {"id", "s"},
                             {"server", "quorbelin"},
                             {"tool", "bash"},
                             {"type", "api.mcp_call"}}));
  EXPECT_EQ(events[3]["error"], false);

  auto secret = call("k", "request_secret", R"({"label":"GitHub token","reason":"push"})");
  EXPECT_EQ(secret.output, R"(request_secret ran with {"label":"GitHub token","reason":"push"})");
  events = app.events_of("k");
  // Full access still sends a check for the shell, as above, but a secret request goes straight to
  // the application.
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"api.tool", "api.mcp_call", "api.tool_done"}))
      << "a secret request asks no approval";
  EXPECT_EQ(events[1]["server"], "quorbelin");
  EXPECT_EQ(events[1]["tool"], "request_secret");
}

// The model calls the tool by `name`, while the application is given "server" and "tool". Keeping
// them different shows which of them each event uses.
Json mcp_tool(std::string_view name, bool read_only) {
  return {{"description", "d"},   {"name", name},       {"parameters", {{"type", "object"}}},
          {"readOnly", read_only}, {"server", "srv"}, {"tool", "look"}};
}

// An MCP tool is asked for by the mode and its readOnly flag, and its server's answer is the result.
class McpModes : public Calls, public ::testing::WithParamInterface<std::tuple<std::string, bool, std::string>> {};

TEST_P(McpModes, AreApprovedByModeAndReadOnly) {
  // The third value is the event expected between the start of the call and the tool call:
  // "api.approval" or "api.check".
  auto [mode, read_only, event] = GetParam();
  open({{"mode", mode}, {"mcpTools", Json::array({mcp_tool("mcp__srv__look", read_only)})}});
  // Approvals and checks are both allowed, so each mode gets as far as the server, whose failure
  // must then come back as the result.
  app.answer_with([](const Json& e) { return reply(e, true, fail("server said no")); });
  auto result = call("m", "mcp__srv__look", R"({"q": "x y", "n": 1})");
  EXPECT_EQ(result.output, "server said no");
  auto events = app.events_of("m");
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"api.tool", event, "api.mcp_call", "api.tool_done"}));
  // The detail keeps the model's member order, q before n, with the spaces between tokens gone.
  // The resource is built from server and tool, "srv/look", not from the name the model used.
  EXPECT_EQ(events[1], (Json{{"detail", R"({"q":"x y","n":1})"},
                             {"id", "m"},
                             {"kind", "mcp"},
                             {"resources", {"srv/look"}},
                             {"title", "Use look from srv"},
                             {"type", event}}));
  EXPECT_EQ(events[2], (Json{{"arguments", {{"n", 1}, {"q", "x y"}}},
                             {"id", "m"},
                             {"server", "srv"},
                             {"tool", "look"},
                             {"type", "api.mcp_call"}}));
  EXPECT_EQ(last(events)["error"], true) << "the server's error flag";
}

// Supervised asks even for a read-only tool; the two auto modes ask only when the tool is not
// read-only; full access sends a check in both cases.
INSTANTIATE_TEST_SUITE_P(
    Calls, McpModes,
    ::testing::Values(std::tuple{"supervised", true, "api.approval"}, std::tuple{"supervised", false, "api.approval"},
                      std::tuple{"auto-accept-edits", true, "api.check"},
                      std::tuple{"auto-accept-edits", false, "api.approval"}, std::tuple{"auto", true, "api.check"},
                      std::tuple{"auto", false, "api.approval"}, std::tuple{"full-access", true, "api.check"},
                      std::tuple{"full-access", false, "api.check"}));

TEST_F(Calls, AnMcpToolNamedLikeABuiltInToolTakesItsCalls) {
  auto watch = dir / "watch.sh";
  system::testing::write_script(watch, "exit 0\n");
  Json tool = mcp_tool("read_file", true);
  // Mode "auto" lets plain reads inside the project run ahead, as the `list_dir` line below shows,
  // so each refusal has its own cause and not the mode. The hook matches just `grep`.
  open({{"mode", "auto"}, {"mcpTools", Json::array({tool})}, {"hooks", Json::array({hook(watch, "postToolUse", "grep")})}});
  EXPECT_FALSE(agent->reads_alone("read_file", {{"path", "a.txt"}})) << "shadowed by the MCP tool";
  EXPECT_TRUE(agent->reads_alone("list_dir", {{"path", "."}}));
  EXPECT_FALSE(agent->reads_alone("grep", {{"pattern", "x"}})) << "a hook of any event watches it";
  EXPECT_FALSE(agent->reads_alone("glob", {{"path", "/etc"}, {"pattern", "*"}})) << "outside the project: asked";
  EXPECT_FALSE(agent->reads_alone("bash", {{"command", "ls"}}));
  auto reading = call("r", "read_file", R"({"path":"a.txt"})");
  // "ran" is the application's default answer, and the project has no a.txt, so the result cannot
  // come from the built-in reader.
  EXPECT_EQ(reading.output, "ran");
  auto events = app.events_of("r");
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"api.tool", "api.check", "api.mcp_call", "api.tool_done"}));
  EXPECT_EQ(events[2]["server"], "srv");
}

TEST_F(Calls, ImageReadsWaitForTheirTurn) {
  open({{"mode", "auto"}});
  EXPECT_TRUE(agent->reads_alone("read_file", {{"path", "notes.md"}}));
  // Neither file exists, so the name alone decides, and the upper-case extension must count as an
  // image too.
  EXPECT_FALSE(agent->reads_alone("read_file", {{"path", "shots/Picture.PNG"}}));
}

// ---- exchanges with the person ---------------------------------------------------------------------

TEST_F(Calls, QuestionsAreAskedAndTheirAnswersListed) {
  open();
  // The first question is complete. The second has a number as header, text for the flag and no
  // options, to show what wrong or absent members turn into.
  std::string two = R"({"questions":[
      {"header":"Db","question":"Which database?","options":[{"label":"pg"}],"multi_select":true},
      {"question":"Why?","header":5,"multi_select":"yes"}]})";
  app.answer_with([](const Json& e) {
    // The application's writer takes lists of strings; a number among them comes only from elsewhere.
    Json line = json::parse(api::approval_reply(e, true, {{"q0", {"pg", "sqlite"}}})).value();
    // The number must be skipped: the answer list becomes "pg", "sqlite", 7, and the output names
    // just the two texts.
    line["answers"]["q0"].push_back(7);
    return Answer{{json::write(line)}};
  });
  auto answered = call("q", "ask_user", two);
  // The reply holds answers for "q0" alone, so the second question is listed as unanswered rather
  // than left out.
  EXPECT_EQ(answered.output, "The user answered:\nWhich database?: pg, sqlite\nWhy?: (no answer)");
  auto events = app.events_of("q");
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"api.tool", "api.question", "api.tool_done"}));
  // Ids follow the position in the list, q0 and q1. Members of the wrong type fall back to an
  // empty header, false and null instead of failing the call.
  EXPECT_EQ(events[1]["questions"],
            Json::parse(R"([{"header":"Db","id":"q0","multiSelect":true,"options":[{"label":"pg"}],
                            "question":"Which database?"},
                           {"header":"","id":"q1","multiSelect":false,"options":null,"question":"Why?"}])"));
  EXPECT_EQ(last(events)["error"], false);

  app.answer_with([](const Json& e) { return reply(e, false); });
  // A dismissal is marked as an error, but its sentence tells the model to go on.
  EXPECT_EQ(call("d", "ask_user", two).output, "The user dismissed the questions. Carry on with your best judgment.");
  EXPECT_EQ(last(app.events_of("d"))["error"], true);

  int n = 0;
  // No list, text in place of a list and an empty list are treated alike. None of them sends
  // "api.question", so the call fails without waiting for the person.
  for (std::string none : {"{}", R"({"questions":"Which?"})", R"({"questions":[]})"}) {
    std::string id = "none" + std::to_string(n++);
    EXPECT_EQ(call(id, "ask_user", none).output, "Give at least one question") << none;
    EXPECT_EQ(types_of(app.events_of(id)), (std::vector<std::string>{"api.tool", "api.tool_done"})) << none;
  }
}

TEST_F(Calls, PlansAreShownAndAProposalEndsTheTurn) {
  open();
  // The steps are not checked against a schema: the unknown member `extra` has to reach the
  // application as well.
  auto steps = Json::parse(R"([{"status":"running","step":"b"},{"step":"a","extra":[1]}])");
  auto shown = call("u", "update_plan", json::write(Json{{"steps", steps}}));
  EXPECT_FALSE(shown.plan_proposed);
  auto events = app.events_of("u");
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"api.tool", "api.todos", "api.tool_done"}));
  EXPECT_EQ(events[1], (Json{{"steps", json::sorted(steps)}, {"type", "api.todos"}}));

  // In the second case the plan is a list and not text. It is shown as empty text, and the call
  // still counts as a proposal.
  for (auto [id, arguments, text] : {std::tuple{"p1", R"({"plan":"1. do it"})", "1. do it"},
                                     std::tuple{"p2", R"({"plan":["x"]})", ""}}) {
    auto proposed = call(id, "propose_plan", arguments);
    EXPECT_TRUE(proposed.plan_proposed);
    EXPECT_EQ(proposed.output, "The plan was shown to the user, who will reply.");
    events = app.events_of(id);
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"api.tool", "api.plan", "api.tool_done"}));
    EXPECT_EQ(events[1], (Json{{"text", text}, {"type", "api.plan"}}));
  }
}

// ---- hooks and input while waiting -----------------------------------------------------------------

TEST_F(Calls, APostToolHookCommentsOnTheResultWithTheWholeCallInHand) {
  auto comment = dir / "comment.sh";
  auto payload = dir / "payload.json";
  // The script keeps what it got on standard input, then exits with 2 as the refusing hook does.
  // After the tool has run, that adds its standard error to the result and refuses nothing.
  system::testing::write_script(comment, "cat > '" + payload.string() + "'\necho 'looked at it' >&2\nexit 2\n");
  open({{"hooks", Json::array({hook(comment, "postToolUse", "update_.*")})}});
  auto result = call("h", "update_plan", R"({"steps":[]})");
  EXPECT_EQ(result.output,
            "The plan is shown to the user. Call update_plan again with the whole list each time a step starts or "
            "finishes.\n\nlooked at it");
  EXPECT_EQ(last(app.events_of("h"))["error"], false) << "a comment is no failure";
  auto sent = json::parse(system::testing::read_file(payload));
  ASSERT_TRUE(sent) << sent.error();
  // The hook ran before its comment was added, so "tool_response" is the output up to the first
  // blank line, which is where the comment begins.
  EXPECT_EQ(json::sorted(*sent), json::sorted(Json{{"cwd", root.string()},
                                                   {"hook_event_name", "PostToolUse"},
                                                   {"session_id", "s1"},
                                                   {"tool_input", {{"steps", Json::array()}}},
                                                   {"tool_name", "update_plan"},
                                                   {"tool_response", result.output.substr(0, result.output.find("\n\n"))}}));
  // Removed so that the file could reappear only if the hook ran again for the second call.
  fs::remove(payload);
  call("h2", "propose_plan", "{}");
  app.events_of("h2");
  EXPECT_FALSE(fs::exists(payload)) << "the matcher takes whole names";
}

TEST_F(Calls, LinesThatComeWhileACallWaitsAreKeptOrDropped) {
  open();
  app.answer_with([](const Json& e) {
    // Six lines come ahead of the real reply. Two are replies that allow, one with another id and
    // one with a number as id; the real one refuses. Had either of the first two been taken, the
    // command would have gone ahead.
    return Answer{{R"({"type":"steer","text":"also tests","images":[]})",
                   api::approval_reply(Json{{"id", "someone-else"}}, true, {}), R"({"type":"reply","id":5,"allow":true})",
                   api::compact_window_line(7000), R"({"type":"mystery"})", R"({"type":"compact"})",
                   api::approval_reply(e, false, {})}};
  });
  EXPECT_EQ(call("w", "bash", R"({"command":"ls"})").output,
            "The user denied this. Do not retry it; ask what they would like instead, or carry on another way.")
      << "only the reply to this call decides";
  // Steering and compact lines wait here in the order they came, for use after the call. The
  // unknown line and the stray replies leave no trace.
  EXPECT_EQ(agent->pending, (std::vector<Json>{Json::parse(R"({"type":"steer","text":"also tests","images":[]})"),
                                               Json::parse(R"({"type":"compact"})")}));
  // A new compact window takes effect at once and is not queued.
  EXPECT_EQ(agent->request.compact_window, 7000u);
  EXPECT_FALSE(agent->input_closed);

  app.answer_with([](const Json& e) {
    if (e["type"] == "api.mcp_call") return reply(e, true, std::string("ok"));
    // The window line goes first, so it is read while the approval still waits. A negative size
    // must become 0 and not wrap round to a huge unsigned number.
    return Answer{{R"({"type":"compactWindow","window":-3})", api::approval_reply(e, true, {})}};
  });
  EXPECT_EQ(call("w2", "bash", R"({"command":"ls"})").output, "ok");
  EXPECT_EQ(agent->request.compact_window, 0u);
}

// ---- repeats and long output -----------------------------------------------------------------------

TEST_F(Calls, RepeatedCallsAreNotedAtTheThirdFifthAndEighth) {
  open();
  // The expected note, with the count filled in; it follows the normal output after a blank line.
  auto note = [](int n) {
    return fmt::format(
        "\n\n(You have now made this exact call {} times in a row, and the same call gives the same result. Try a "
        "different approach, or tell the user what is in the way.)",
        n);
  };
  const std::string plan =
      "The plan is shown to the user. Call update_plan again with the whole list each time a step starts or "
      "finishes.";
  // Nine rounds cover each count with a note, 3, 5 and 8, and the ones around them, 4, 6, 7 and 9,
  // that must have none.
  for (int n = 1; n <= 9; ++n) {
    // Written differently each time: the same arguments are the same call.
    std::string arguments = n % 2 ? R"({"steps":[]})" : R"( {"steps": [ ]} )";
    auto result = call("u" + std::to_string(n), "update_plan", arguments);
    EXPECT_EQ(result.output, plan + (n == 3 || n == 5 || n == 8 ? note(n) : "")) << n;
    if (n == 2 || n == 4) {
      // Placed just before the third and the fifth call. If it counted or broke the run, the notes
      // at 3 and 5 would move.
      auto job = call("j" + std::to_string(n), "job_output", R"({"id":"1"})");
      EXPECT_EQ(job.output, "ran") << "neither counted nor breaking the run";
    }
  }
  // Same tool, other arguments: this ends the run of nine. The calls after it count 1, 2 and 3, so
  // the note returns at the third.
  EXPECT_EQ(call("other", "update_plan", R"({"steps":[1]})").output, plan);
  EXPECT_EQ(call("again1", "update_plan", R"({"steps":[]})").output, plan);
  EXPECT_EQ(call("again2", "update_plan", R"({"steps":[]})").output, plan) << "the count started over";
  EXPECT_EQ(call("again3", "update_plan", R"({"steps":[]})").output, plan + note(3));
}

TEST_F(Calls, LongOutputIsSavedAndCut) {
  open({{"mode", "full-access"}});
  auto answer = [this](std::string output) {
    // The text is captured by value because the responder outlives this lambda's argument.
    app.answer_with([output](const Json& e) { return reply(e, true, output); });
  };

  // Exactly `kWholeOutputMax`, the longest output that stays whole, so no file may appear. Its
  // name would be call0.txt, as the underscore of the id is dropped.
  std::string output(40'000, 'x');
  answer(output);
  EXPECT_EQ(call("call_0", "bash", R"({"command":"a"})").output, output);
  EXPECT_FALSE(fs::exists(own_output / "call0.txt"));

  // 39,998 + 1 + 2 = 40,001 characters, one more than stays whole.
  output = std::string(39'998, 'x') + "\nyz";
  answer(output);
  auto cut = call("call_1", "bash", R"({"command":"b"})");
  auto saved = own_output / "call1.txt";
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(system::testing::read_file(saved), output);
  // Readable and writable by the owner alone, since a command's output can hold private things.
  EXPECT_EQ(system::testing::mode_of(saved), 0600u);
  EXPECT_EQ(cut.output, tools::dispatch::cap(output, saved));
  // The application gets the cut text too, not the full output.
  EXPECT_EQ(last(app.events_of("call_1"))["output"], cut.output);

  // This id has no letter or digit, so a random name must stand in for it.
  auto nameless = call("_-_.", "bash", R"({"command":"c"})");
  std::vector<fs::path> random;
  // The folder holds call1.txt from above and the new file, so whatever is not the first one is
  // the random one.
  for (const auto& entry : fs::directory_iterator(own_output))
    if (entry.path() != saved) random.push_back(entry.path());
  ASSERT_EQ(random.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(random[0].filename().string(), R"([0-9a-f]{32}\.txt)"))
      << random[0];
  EXPECT_EQ(nameless.output, tools::dispatch::cap(output, random[0]));
}

TEST_F(Calls, LongOutputThatCannotBeSavedIsCutWithoutAFile) {
  open({{"mode", "full-access"}});
  fs::create_directories(sessions);
  // With a plain file at this path the output folder cannot be created, so saving fails whoever
  // runs the test.
  system::testing::write_file(own_output, "a file where the folder would be");
  std::string output(50'000, 'x');
  app.answer_with([output](const Json& e) { return reply(e, true, output); });
  // The output is still cut, and with no path given the text cannot point the model to a file that
  // does not exist.
  EXPECT_EQ(call("call_2", "bash", R"({"command":"a"})").output, tools::dispatch::cap(output, std::nullopt));
}

// ---- files -----------------------------------------------------------------------------------------

void touch(const fs::path& path, time_t seconds) {
  // Sets access and modification time to a fixed whole second, so the tests do not depend on the
  // clock or on how finely the file system keeps time.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(Calls, AWriteOverAFileChangedSinceItWasReadIsRefused) {
  open();
  auto file = root / "src" / "a.txt";
  fs::create_directories(file.parent_path());
  system::testing::write_file(file, "one");
  touch(file, 1'000'000);
  // What the read gave is taken as it ran ahead of its turn; the call records the file as it is.
  agent->prefetched.emplace("r1", std::string("one"));
  EXPECT_EQ(call("r1", "read_file", R"({"path":"src/a.txt"})").output, "one");
  EXPECT_TRUE(agent->prefetched.empty());
  // The key is the full path under the project root, although the call named the file relative to
  // it.
  EXPECT_EQ(agent->seen.at(file), calls::version(file));

  // Only the time moves; the content and its size of 3 stay. That is enough for the file to count
  // as changed.
  touch(file, 2'000'000);
  std::string write = R"({"path":"src/a.txt","content":"two"})";
  // Refused before the person is asked, because approving a write that cannot go ahead would be
  // pointless.
  auto refused = call("w1", "write_file", write);
  EXPECT_EQ(refused.output,
            "src/a.txt changed since you last read it, and writing it would undo that change. Read it again, then "
            "make your change.");
  auto events = app.events_of("w1");
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"api.tool", "api.tool_done"})) << "no approval asked";
  EXPECT_EQ(last(events)["error"], true);
  EXPECT_FALSE(last(events).contains("path")) << "a failed write names no file";

  // Records the file's present version as a read would, which lifts the refusal for the same write
  // below.
  agent->saw("read_file", Json{{"path", "src/a.txt"}});
  // The write's result is handed in as a result run ahead is, so that it succeeds without the file tools.
  agent->prefetched.emplace("w2", std::string("Wrote src/a.txt"));
  EXPECT_EQ(call("w2", "write_file", write).output, "Wrote src/a.txt");
  events = app.events_of("w2");
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"api.tool", "api.approval", "api.tool_done"}))
      << "after a fresh read the write goes on to its approval";
  // The name as the model gave it, relative to the project, and not the full path used as key in
  // `seen`.
  EXPECT_EQ(last(events)["path"], "src/a.txt") << "a successful write names its file as shown";
  // From here on approvals are refused, so the next write stops there. Reaching the approval is
  // all that has to be shown.
  app.answer_with([](const Json& e) { return reply(e, false); });

  fs::remove(file);
  call("w3", "write_file", write);
  EXPECT_EQ(types_of(app.events_of("w3")), (std::vector<std::string>{"api.tool", "api.approval", "api.tool_done"}))
      << "a file deleted since is no change to undo";
}

TEST_F(Calls, SawRecordsOnlyFileToolsWithAPath) {
  open();
  system::testing::write_file(root / "a.txt", "one");
  system::testing::write_file(root / "b.txt", "two");
  // Three calls that must leave no record: a tool that does not read or write a file, a path that
  // is not text, and a file that does not exist and so has no version.
  agent->saw("list_dir", Json{{"path", "a.txt"}});
  agent->saw("edit_file", Json{{"path", 5}});
  agent->saw("write_file", Json{{"path", "missing.txt"}});
  EXPECT_TRUE(agent->seen.empty());
  fs::create_symlink(root / "b.txt", root / "link.txt");
  agent->saw("edit_file", Json{{"path", "link.txt"}});
  // Kept under the link's own path but with the size of b.txt, the 3 bytes of "two". The link
  // itself would have the length of its target path as size.
  EXPECT_EQ(agent->seen.at(root / "link.txt").size, 3u) << "links are followed";
}

TEST_F(Calls, VersionsDifferInTimeOrSize) {
  TempDir files;
  auto file = files / "f";
  system::testing::write_file(file, "abc");
  touch(file, 1'000'000);
  auto first = calls::version(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seconds, 1'000'000);
  EXPECT_EQ(first->size, 3u);
  system::testing::write_file(file, "abcd");
  // Set back to the same second, so only the size, 3 against 4, is left to tell the versions
  // apart.
  touch(file, 1'000'000);
  EXPECT_NE(calls::version(file), first);
  EXPECT_EQ(calls::version(files / "none"), std::nullopt);
}

TEST_F(Calls, ReadingTheAgentsOwnSavedOutputNeedsNoApproval) {
  open();
  // The file does not exist, so nothing is said here about the read's result, just that no
  // approval was asked in supervised mode.
  auto inside = (own_output / "call1.txt").string();
  call("o1", "read_file", json::write(Json{{"path", inside}}));
  EXPECT_EQ(types_of(app.events_of("o1")), (std::vector<std::string>{"api.tool", "api.tool_done"}));
  app.answer_with([](const Json& e) { return reply(e, false); });
  // Leads to the same file as `inside`, but by way of "..", and a path written like that has to be
  // approved.
  auto climbing = (own_output / ".." / "s1" / "call1.txt").string();
  EXPECT_EQ(call("o2", "read_file", json::write(Json{{"path", climbing}})).output,
            "The user denied this. Do not retry it; ask what they would like instead, or carry on another way.");
  EXPECT_EQ(types_of(app.events_of("o2")), (std::vector<std::string>{"api.tool", "api.approval", "api.tool_done"}));
  // "s10" begins with "s1", so comparing the paths as plain text would wrongly take it for the
  // output folder.
  call("o3", "grep", json::write(Json{{"path", (sessions / "s10").string()}, {"pattern", "x"}}));
  EXPECT_EQ(types_of(app.events_of("o3")), (std::vector<std::string>{"api.tool", "api.approval", "api.tool_done"}))
      << "a folder whose name only begins like the output folder";
}

// A 1×1 PNG.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

TEST_F(Calls, ReadingAnImageAttachesItAfterTheResults) {
  open();
  system::testing::write_file(root / "picture.png", threads::attachments::decode_base64(kPng).value());
  auto read = call("i1", "read_file", R"({"path":"picture.png"})");
  EXPECT_EQ(read.output, (root / "picture.png").string() + " is an image; it follows the tool results.");
  ASSERT_EQ(agent->opened_images.size(), 1u);
  // The image is held as base64, equal to the text the file was decoded from, and it waits in
  // `opened_images` rather than in the call's output.
  EXPECT_EQ(agent->opened_images[0].data, kPng);
  EXPECT_EQ(agent->opened_images[0].media_type, "image/png");
  EXPECT_EQ(last(app.events_of("i1"))["error"], false);
  EXPECT_TRUE(agent->seen.empty()) << "an image read records no version";

  std::string big = threads::attachments::decode_base64(kPng).value();
  // 5 × 1,024 × 1,024 = 5,242,880 bytes is 5 MB, so this is one byte over. The file still begins
  // as a PNG, which leaves the size as the reason for the refusal.
  big.resize(5'242'881, '\0');
  system::testing::write_file(root / "big.png", big);
  auto refused = call("i2", "read_file", R"({"path":"big.png"})");
  EXPECT_TRUE(refused.output.ends_with("is larger than 5 MB")) << refused.output;
  EXPECT_EQ(last(app.events_of("i2"))["error"], true);

  auto missing = call("i3", "read_file", R"({"path":"gone.webp"})");
  EXPECT_TRUE(missing.output.starts_with((root / "gone.webp").string() + ": ")) << missing.output;
  // Still the one image from the first read: neither the file that is too large nor the missing
  // one was attached.
  EXPECT_EQ(agent->opened_images.size(), 1u);
}

}  // namespace
}  // namespace quorbelin::harness::agent::turn
