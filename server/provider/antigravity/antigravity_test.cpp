// The Antigravity provider: the arguments of a turn, the parser of its output lines, its model
// listing and sign-in note, and the refusal of a prompt too long for its command line.
#include "provider/antigravity/antigravity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider/hooks.h"
#include "provider/mcp/relay.h"
#include "provider/probe.h"
#include "provider/testing.h"
#include "provider/turn.h"
#include "system/dirs.h"
#include "system/process.h"

namespace quorbelin::provider::antigravity {
namespace {

namespace events = orchestration::output::events;
using parsed::Parsed;
using threads::types::AccessMode;
using types::AgentKind;
using Args = std::vector<std::string>;

// Moves the config, data, cache, state and log folders under the fake host's folder before each
// test, so that the launch folders and relay state a test produces land there.
class Antigravity : public ::testing::Test {
 protected:
  void SetUp() override {
    system::dirs::init({.config = host.dir / "config", .data = host.dir / "data", .cache = host.dir / "cache",
                        .state = host.dir / "state", .logs = host.dir / "logs"});
    // No time is spent waiting for a relay: most tests here start none, and the first one builds
    // arguments before it does.
    mcp::relay::ready_wait_ms = 0;
  }
  testing::FakeHost host;
};

// The first half runs without a relay, so no "--add-dir=" may appear; the second half starts one
// and expects the hooks folder right after the output format.
TEST_F(Antigravity, ArgumentsFollowTheAccessModeAndEndWithThePrompt) {
  spec::TurnSpec spec;
  spec.prompt = "Fix it";
  struct Case {
    AccessMode mode;
    Args args;
  };
  // Supervised is the mode without a flag of its own. The other three put exactly one flag between
  // the output format and the prompt.
  const Case cases[] = {
      {AccessMode::Supervised, {"--output-format", "stream-json", "--print=Fix it"}},
      {AccessMode::AutoAcceptEdits, {"--output-format", "stream-json", "--mode=accept-edits", "--print=Fix it"}},
      {AccessMode::Auto, {"--output-format", "stream-json", "--mode=auto", "--print=Fix it"}},
      {AccessMode::FullAccess, {"--output-format", "stream-json", "--dangerously-skip-permissions", "--print=Fix it"}},
  };
  for (const auto& c : cases) {
    spec.access_mode = c.mode;
    EXPECT_EQ(turn_args(spec), c.args);
    EXPECT_EQ(turn::turn_args(AgentKind::Antigravity, spec), c.args) << "the dispatch gives the same";
  }

  // With the relay listening the hooks folder is added; then session, model and effort in order.
  mcp::relay::start(host.dir / "state");
  // Stops the test here if the relay does not come up: without it the hooks folder would be absent
  // and the positions checked below would mean something else.
  ASSERT_TRUE(mcp::relay::wait_ready(std::chrono::seconds(10)));
  std::vector<threads::messages::Attachment> attached{
      {.kind = threads::messages::AttachmentKind::File, .path = "/p/a.txt", .name = "a.txt"}};
  spec.attachments = attached;
  spec.access_mode = AccessMode::Supervised;
  spec.session = "conv-1";
  spec.model = "gemini-3-pro";
  spec.effort = "high";
  auto args = turn_args(spec);
  // Two words for the output format, then one each for hooks folder, session, model, effort and
  // prompt; Supervised adds none. Asserted, because the lines below index into the list.
  ASSERT_EQ(args.size(), 7u);
  // Just the beginning is compared, since the last part of the path belongs to this one turn.
  EXPECT_TRUE(args[2].starts_with("--add-dir=" + (host.dir / "cache" / "launch" / "antigravity").string()))
      << args[2];
  // The 10 skipped characters are "--add-dir=", which leaves the bare folder path.
  EXPECT_TRUE(std::filesystem::is_regular_file(args[2].substr(10) + "/.agents/hooks.json"));
  // Attachments have no argument of their own: they are listed at the end of the prompt after an
  // empty line, so the prompt stays the last argument.
  EXPECT_EQ(Args(args.begin() + 3, args.end()),
            (Args{"--conversation=conv-1", "--model=gemini-3-pro", "--effort=high",
                  "--print=Fix it\n\nAttached:\n- /p/a.txt (file)"}));
}

TEST_F(Antigravity, APromptTooLongForTheCommandLineIsRefusedBeforeSpawning) {
  // With the 8 bytes of "--print=" in front, the argument is one byte short of kMaxArgumentBytes,
  // the longest that is accepted. The "x" appended below brings it to the limit itself, which is
  // refused.
  std::string prompt(system::process::kMaxArgumentBytes - std::string_view("--print=").size() - 1, 'x');
  spec::TurnSpec spec;
  spec.prompt = prompt;
  EXPECT_TRUE(fits(spec));
  prompt += "x";
  // Set again after the append, because the spec has to carry the longer text.
  spec.prompt = prompt;
  auto refused = fits(spec);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("This message is too long for the Antigravity CLI")) << refused.error();
  EXPECT_EQ(hooks::prepare(AgentKind::Antigravity, spec), refused) << "the turn start refuses it";

  // The system prompt is measured apart from the prompt: here the prompt has five bytes, so the
  // refusal can come from the instructions alone.
  std::string instructions(system::process::kMaxArgumentBytes, 's');
  spec.prompt = "short";
  spec.instructions = instructions;
  EXPECT_FALSE(fits(spec));
}

// The items of one line, with the parser's context.
std::vector<Parsed> items(std::string_view line, std::string_view prompt = "hello") {
  // The root lets a case expect a path below "/work/p" in its short form, as "/work/p/src/a.rs"
  // becoming "src/a.rs"; "m1" is the message id the expected items carry.
  spec::TurnSpec spec;
  spec.root = "/work/p";
  spec.prompt = prompt;
  return parse(Json::parse(line), spec, "m1");
}

// The expected form of a tool start. Its start time cannot match the parser's, so comparisons go
// through `timeless`.
Parsed started(std::string id, std::string name, std::string summary) {
  return parsed::tool_started("m1", parsed::ToolStart{.id = std::move(id), .name = std::move(name),
                                                      .summary = std::move(summary)});
}

// Start times cleared, so that items compare by what the parser decided.
std::vector<Parsed> timeless(std::vector<Parsed> list) {
  for (auto& item : list)
    if (auto* e = std::get_if<Parsed::Event>(&item.value))
      if (auto* s = std::get_if<events::ToolStarted>(&e->event)) s->tool.started_at.reset();
  return list;
}

// Each case feeds one line to the parser on its own, so no item may depend on an earlier line.
// That is why a finished step is expected to repeat its start before its end.
TEST_F(Antigravity, OutputLinesBecomeItems) {
  struct Case {
    const char* line;
    const char* prompt;
    std::vector<Parsed> want;
  };
  // A session id needs a non-empty text, while "/goal" plus text in the prompt yields an objective
  // even without one. Step ids hold the index as JSON text: 2 gives step-2, "s" keeps its quotes,
  // a missing index gives step-null. In the usage case 100 input tokens with 150 read from the
  // cache give input 0 rather than -50, and output is 7 + 3 = 10. A failed result shows its error,
  // else its status, else "Turn failed"; SUCCESS yields nothing even with an error text.
  const Case cases[] = {
      {R"({"event":"init","conversation_id":"c1"})", "hello", {Parsed{Parsed::SessionId{"c1"}}}},
      {R"({"event":"init","conversation_id":""})", "hello", {}},
      {R"({"event":"init","conversation_id":""})",
       "  /goal  ship the release  ",
       {Parsed{Parsed::Goal{parsed::NewObjective{"ship the release", std::nullopt}}}}},
      {R"({"event":"init","conversation_id":"c1"})", "/goal", {Parsed{Parsed::SessionId{"c1"}}}},
      {R"({"event":"init"})", "/goals are nice", {}},
      {R"({"event":7})", "hello", {}},
      {R"({"event":"other"})", "hello", {}},
      {R"({"no_event":true})", "hello", {}},
      {R"({"event":"step_update","step_update":{"text_delta":"Hi"}})", "hello", {parsed::text_delta("m1", "Hi")}},
      {R"({"event":"step_update","step_update":{"text_delta":""}})", "hello", {}},
      {R"({"event":"step_update","step_update":{"text_delta":"Hi","subagent_info":{"id":1}}})", "hello", {}},
      {R"({"event":"step_update","step_update":{"text_delta":"Hi","subagent_info":null}})",
       "hello",
       {parsed::text_delta("m1", "Hi")}},
      {R"({"event":"step_update","step_update":{"step_index":2,"tool_info":{"name":"view_file","parameters":{"Path":"/work/p/src/a.rs"}}}})",
       "hello",
       {started("step-2", "view_file", "src/a.rs")}},
      {R"({"event":"step_update","step_update":{"step_index":2,"state":"DONE","tool_info":{"name":"view_file","error":"","output":"text\n\n"}}})",
       "hello",
       {started("step-2", "view_file", ""), parsed::tool_finished("m1", "step-2", false, "text")}},
      {R"({"event":"step_update","step_update":{"step_index":"s","state":"DONE","tool_name":"run","tool_info":{"parameters":{"CommandLine":"ls\n  -la"},"error":"boom"}}})",
       "hello",
       {started("step-\"s\"", "run", "ls -la"), parsed::tool_finished("m1", "step-\"s\"", true, "")}},
      {R"({"event":"step_update","step_update":{"tool_name":"grep","tool_info":{"parameters":{"pattern":"TODO"}}}})",
       "hello",
       {started("step-null", "grep", "TODO")}},
      {R"({"event":"step_update","step_update":{"conversation_id":"c1","step_index":4,"usage":{"input_tokens":100,"cache_read_tokens":150,"output_tokens":7,"thinking_tokens":3}}})",
       "hello",
       {Parsed{parsed::Usage{.request_id = "\"c1\"-4", .input = 0, .cache_read = 150, .cache_write = 0, .output = 10,
                             .context = 100, .main = true}}}},
      {R"({"event":"step_update","step_update":{"usage":{"input_tokens":-5,"output_tokens":"x"}}})",
       "hello",
       {Parsed{parsed::Usage{.request_id = "null-null", .main = true}}}},
      {R"({"event":"result","result":{"status":"SUCCESS","error":"ignored"}})", "hello", {}},
      {R"({"event":"result"})", "hello", {Parsed{Parsed::Failed{"Turn failed"}}}},
      {R"({"event":"result","result":{"status":"CANCELLED"}})", "hello", {Parsed{Parsed::Failed{"CANCELLED"}}}},
      {R"({"event":"result","result":{"status":"","error":""}})", "hello", {Parsed{Parsed::Failed{""}}}},
      {R"({"event":"result","result":{"status":"ERROR","error":"Quota exceeded"}})",
       "hello",
       {Parsed{Parsed::Failed{"Quota exceeded"}}}},
  };
  // Both sides lose their start times. The prompt is printed with the line because the same line
  // stands in the table with different prompts.
  for (const auto& c : cases) EXPECT_EQ(timeless(items(c.line, c.prompt)), timeless(c.want)) << c.line << " / " << c.prompt;

  // A started step carries its start time.
  auto tool = items(R"({"event":"step_update","step_update":{"tool_name":"x"}})");
  // Asserted, since the next line reads the first item.
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_TRUE(std::get<events::ToolStarted>(std::get<Parsed::Event>(tool[0].value).event).tool.started_at);
}

TEST_F(Antigravity, ModelsComeFromTheProgramsListing) {
  // Must run before the fake program is put in place below.
  EXPECT_TRUE(models().empty()) << "not installed";
  // The script fails for any argument but "models", so a wrong call would show as an empty list.
  // Its lines cover a padded label (trimmed), a line without a tab (dropped), a second tab (kept
  // in the label) and an empty id (kept).
  host.program(host.search / "agy",
               "[ \"$1\" = models ] || exit 2\n"
               "printf 'gemini-3-pro\\t Gemini 3 Pro \\n'\n"
               "printf 'no tab here\\n'\n"
               "printf 'flash\\tFlash\\tfast\\n'\n"
               "printf '\\tNameless\\n'\n");
  EXPECT_EQ(models(), (std::vector<types::ModelOption>{{.id = "gemini-3-pro", .label = "Gemini 3 Pro"},
                                                       {.id = "flash", .label = "Flash\tfast"},
                                                       {.id = "", .label = "Nameless"}}));
  auto picker = probe::list_models(AgentKind::Antigravity);
  // The three listed models and the "Default" entry that the picker puts in front of them.
  ASSERT_EQ(picker.size(), 4u);
  EXPECT_EQ(picker[0].label, "Default");

  // Prints a well-formed line and then exits with 1, so that only the exit status can be the
  // reason for the empty list.
  host.program(host.search / "agy", "echo 'a\tb'; exit 1");
  EXPECT_TRUE(models().empty()) << "a failed listing hides its lines";
}

// Being signed in stands here for the program being found; an empty fake program that is never
// asked anything is enough to turn it on.
TEST_F(Antigravity, SignInNoteSaysWhetherTheProgramIsThere) {
  types::AgentStatus status;
  auth(status);
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.detail, "Antigravity CLI is not installed");
  host.program(host.search / "agy");
  // The same status object is used again, so `auth` has to overwrite both the flag and the
  // sentence of the first call.
  auth(status);
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.detail, "Using the Antigravity CLI — run `agy` once to sign in");

  // HOME is still set here and decides; USERPROFILE comes into play below once HOME is gone, and
  // with neither there is no folder.
  EXPECT_EQ(home(), host.home / ".gemini");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/users/me", 1);
  EXPECT_EQ(home(), std::filesystem::path("/users/me/.gemini"));
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(home(), std::nullopt);
}

}  // namespace
}  // namespace quorbelin::provider::antigravity
