/*
 * Checks the bridge's line builders and its event parser by comparing whole lines of text, so
 * member order, nulls and defaults are all covered at once. The Request tests write a
 * providers.json into a temporary folder and read the resulting request line or status back. The
 * InputLines and Parse tests need no folder: they call the functions with literal values. Parsed
 * items have no text form of their own here, so items_of turns each into a string that a table row
 * can state.
 */
#include "provider/api/turn.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "logging/core/log.h"
#include "provider/api/config.h"
#include "provider/test_items.h"
#include "system/dirs.h"
#include "system/test_support.h"

namespace quorbelin::provider::api::turn {
namespace {

using parsed::Parsed;
using plugins::agent_hooks::AgentHook;
using plugins::agent_hooks::BuiltinAction;
using plugins::agent_hooks::CommandAction;
using plugins::types::HookEvent;
using threads::messages::Attachment;
using threads::messages::AttachmentKind;
using threads::types::AccessMode;

// Two services: "main" with a key from the environment, a header and two models, "eyes" for
// pictures, and "off", turned off.
constexpr std::string_view kProviders = R"({
  "providers": [
    {"id": "main", "name": "Main", "preset": "custom", "baseUrl": "https://llm.example/v1", "enabled": true,
     "models": [{"id": "big", "name": null}, {"id": "small", "name": null}],
     "headers": [{"name": "X-Team", "value": "blue"}], "keyEnv": "QB_TURN_TEST_KEY", "keyStore": null,
     "logo": null, "systemPrompt": "Be terse."},
    {"id": "eyes", "name": "Eyes", "preset": "custom", "baseUrl": "http://127.0.0.1:9/v1", "enabled": true,
     "models": [{"id": "see", "name": null}], "headers": [], "keyEnv": null, "keyStore": null, "logo": null,
     "systemPrompt": ""},
    {"id": "off", "name": "Off", "preset": "custom", "baseUrl": "https://off.example", "enabled": false,
     "models": [{"id": "m", "name": null}], "headers": [], "keyEnv": null, "keyStore": null, "logo": null,
     "systemPrompt": ""}
  ]
})";

// GoogleTest builds a new fixture for each test, so each one gets its own temporary folder and
// starts without a providers.json. Tests that need providers must call providers() first.
class Request : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration folder has to be the one providers() writes into, or the file would never
    // be read.
    config::DIR.set(folder.path() / "config");
    // bridge_request takes the data folder from these directories to build "sessionsDir";
    // sessions() spells out the same path for the expected lines.
    system::dirs::init({folder / "config", folder / "data", folder / "cache", folder / "state", folder / "logs"});
    ::setenv("QB_TURN_TEST_KEY", "sk-1", 1);
  }
  // Each call replaces the whole file, and the next bridge_request or auth sees the new content. A
  // test can therefore step through several configurations.
  void providers(std::string_view text) { system::testing::write_file(folder / "config/providers.json", text); }
  // The path is pasted into the expected JSON without escaping, which holds as long as the
  // temporary folder's name has no quote, backslash or control character.
  std::string sessions() const { return (folder / "data/api-sessions").string(); }

  system::testing::TempDir folder;
};

// Three ways to have no connection, each with its own sentence: no model given and no default to
// take, a provider id that is not stored, and a provider that is turned off. The first must run
// before the providers are written, since afterwards a default model exists.
TEST_F(Request, WithoutAModelTheLineIsTheError) {
  spec::TurnSpec spec;
  spec.prompt = "hi";
  EXPECT_EQ(bridge_request(spec), R"({"error":"Add a model to an API provider in Settings → API Providers first"})");
  providers(kProviders);
  spec.model = "gone/big";
  EXPECT_EQ(bridge_request(spec), R"({"error":"No API provider has the model gone/big"})");
  spec.model = "off/m";
  EXPECT_EQ(bridge_request(spec), R"({"error":"Off is turned off in Settings → API Providers"})");
}

// The first half sets nearly every member of the turn, the second nearly none, so the two expected
// lines show both the filled form and the defaults.
TEST_F(Request, TheConnectionWithTheTurnAdded) {
  providers(kProviders);
  std::vector<Attachment> files{{AttachmentKind::File, "/p/a.txt", "a.txt"}};
  std::vector<spec::Image> images{{"image/png", "iVBO"}};
  // Only the hooks around tool calls reach the agent.
  std::vector<AgentHook> hooks{
      {HookEvent::PreToolUse, "bash", CommandAction{"check"}, 5},
      {HookEvent::SessionStart, std::nullopt, CommandAction{"hello"}, 5},
      {HookEvent::PostToolUse, std::nullopt, BuiltinAction{}, 0},
      {HookEvent::UserPromptSubmit, std::nullopt, CommandAction{"x"}, 1},
  };
  spec::TurnSpec spec;
  // The part before the slash is the provider's id and the rest its model: the line below has
  // "provider":"Main" and "model":"big".
  spec.model = "main/big";
  spec.vision_model = "main/big";  // the turn's own model: no second connection
  spec.session = "s-1";
  spec.effort = "high";
  spec.instructions = "Use tabs.";
  spec.root = "/p";
  spec.prompt = "Fix it";
  spec.attachments = files;
  spec.images = images;
  spec.hooks = hooks;
  // This goes out as a bare number; the second half leaves it unset and expects 0.
  spec.compaction_window = 90000;
  spec.access_mode = AccessMode::AutoAcceptEdits;
  spec.plan_mode = true;
  // The \n in these raw strings are JSON escapes of two characters, not line breaks. The last
  // piece uses the delimiter x because the text (file) is followed by a quote, which would end a
  // plain raw string early. The hooks keep their order, with the two that are not about tool calls
  // gone, and the attachment is listed in "text" below the prompt.
  EXPECT_EQ(bridge_request(spec),
            R"({"apiKey":"sk-1","baseUrl":"https://llm.example/v1","command":null,"compactWindow":90000,)"
            R"("effort":"high","headers":{"X-Team":"blue"},)"
            R"("hooks":[{"action":{"command":"check","type":"command"},"event":"preToolUse","matcher":"bash","timeoutSecs":5},)"
            R"({"action":{"hook":"boundedWaits","type":"builtin"},"event":"postToolUse","matcher":null,"timeoutSecs":0}],)"
            R"("images":[{"data":"iVBO","mediaType":"image/png"}],"imagesOk":true,"instructions":"Use tabs.",)"
            R"("mcpTools":[],"mode":"auto-accept-edits","model":"big","plan":true,"preset":"custom","provider":"Main",)"
            R"("root":"/p","sessionId":"s-1","sessionsDir":")" + sessions() +
                R"x(","systemPrompt":"Be terse.","text":"Fix it\n\nAttached:\n- /p/a.txt (file)","vision":null})x");

  // Without a model of its own the turn takes the default one; another vision model that resolves
  // is sent beside it, and the pictures then go to that one.
  spec = {};
  spec.vision_model = "eyes/see";
  spec.root = "/q";
  spec.prompt = "Look";
  // The vision connection has the same members as the main one, nested under its own key: "eyes"
  // has no key and no headers, hence null and {}. "imagesOk" is false because a vision connection
  // exists, even though this turn has no pictures.
  EXPECT_EQ(bridge_request(spec),
            R"({"apiKey":"sk-1","baseUrl":"https://llm.example/v1","command":null,"compactWindow":0,"effort":null,)"
            R"("headers":{"X-Team":"blue"},"hooks":[],"images":[],"imagesOk":false,"instructions":null,"mcpTools":[],)"
            R"("mode":"supervised","model":"big","plan":false,"preset":"custom","provider":"Main","root":"/q",)"
            R"("sessionId":null,"sessionsDir":")" + sessions() + R"(","systemPrompt":"Be terse.","text":"Look",)"
            R"("vision":{"apiKey":null,"baseUrl":"http://127.0.0.1:9/v1","headers":{},"model":"see","preset":"custom",)"
            R"("provider":"Eyes","systemPrompt":""}})");
}

// The same name that fails the turn as its own model, "off/m", does no harm as a vision model: the
// request goes out as if none had been chosen.
TEST_F(Request, AVisionModelThatDoesNotResolveIsLeftOut) {
  providers(kProviders);
  // A provider that is turned off, a provider that does not exist, and a name without a slash.
  for (const char* vision : {"off/m", "nowhere/x", "plain"}) {
    spec::TurnSpec spec;
    // The second model of the provider, because the default is "big": a line that fell back to the
    // default would show here.
    spec.model = "main/small";
    spec.vision_model = vision;
    auto line = json::parse(bridge_request(spec));
    // Stops the test on a failed parse, since the lines below dereference the result.
    ASSERT_TRUE(line) << vision;
    EXPECT_EQ((*line)["model"], "small") << vision;
    EXPECT_EQ((*line)["vision"], nullptr) << vision;
    // With no vision connection the pictures stay with the turn's own model.
    EXPECT_EQ((*line)["imagesOk"], true) << vision;
  }
}

// Runs the rule through the request line, where an attached file is what makes "/compact" an
// ordinary message. Pictures do the same for a steer line and are tested there.
TEST_F(Request, CompactIsTheWholeMessageWithNothingAttached) {
  providers(kProviders);
  std::vector<Attachment> file{{AttachmentKind::File, "/p/a.txt", "a.txt"}};
  struct Case {
    const char* prompt;
    bool attached;
    // The expected JSON value, where nullptr stands for null: the member is present in both cases
    // and only its value differs.
    Json command;
  } cases[] = {
      {"/compact", false, "compact"},     {" \t/compact\n", false, "compact"}, {"/Compact", false, nullptr},
      {"/compact now", false, nullptr},   {"/compact", true, nullptr},         {"compact", false, nullptr},
  };
  // A fresh spec for each row keeps the file attached in one row from reaching the next.
  for (const auto& c : cases) {
    spec::TurnSpec spec;
    spec.model = "main/big";
    spec.prompt = c.prompt;
    if (c.attached) spec.attachments = file;
    auto line = json::parse(bridge_request(spec));
    ASSERT_TRUE(line) << c.prompt;
    EXPECT_EQ((*line)["command"], c.command) << c.prompt << " attached=" << c.attached;
  }
}

// Goes through the four branches of auth in turn: no providers at all, all turned off, several on,
// and exactly one on, which has its own singular wording.
TEST_F(Request, TheStatusCountsTheProvidersTurnedOn) {
  auto status_now = [] {
    // The starting values differ from what a ready status holds, so the flags and the detail in
    // the later checks can only come from auth.
    types::AgentStatus status{.kind = types::AgentKind::Api, .installed = false, .version = std::nullopt,
                              .signed_in = false, .detail = "Not installed"};
    auth(status);
    return status;
  };
  // Takes one flag for both members because auth sets them together. The expected detail is added
  // to the flag failures to show which step broke.
  auto expect = [&](bool ready, std::string detail) {
    auto status = status_now();
    EXPECT_EQ(status.installed, ready) << detail;
    EXPECT_EQ(status.signed_in, ready) << detail;
    EXPECT_EQ(status.detail, detail);
  };
  // No file has been written yet, so this is the state of a new installation.
  expect(false, "Add a provider in Settings → API Providers");
  providers(R"({"providers":[{"id":"off","name":"Off","baseUrl":"https://off.example","enabled":false}]})");
  expect(false, "Every API provider is turned off");
  providers(kProviders);
  // Three providers are stored and "off" is not counted, which leaves two.
  expect(true, "2 providers");
  // This provider has no "enabled" member and still counts as turned on.
  providers(R"({"providers":[{"id":"a","name":"A","baseUrl":"https://a.example"}]})");
  expect(true, "1 provider");
}

// ---- lines while the turn runs ------------------------------------------------------------------

TEST(InputLines, SteerCompactAndReplies) {
  // The picture's data is opaque to steer_line and has to come out exactly as it went in.
  std::vector<spec::Image> picture{{"image/jpeg", "/9j/"}};
  EXPECT_EQ(steer_line("/compact", {}), R"({"type":"compact"})");
  EXPECT_EQ(steer_line("  /compact \n", {}), R"({"type":"compact"})");
  // With a picture the words "/compact" are sent as a normal message, because the short form has
  // no place for the picture.
  EXPECT_EQ(steer_line("/compact", picture), R"({"images":[{"data":"/9j/","mediaType":"image/jpeg"}],"text":"/compact","type":"steer"})");
  // Trimming serves only the comparison with "/compact"; the text that is sent keeps its leading
  // space and its line end.
  EXPECT_EQ(steer_line(" also this\n", {}), R"({"images":[],"text":" also this\n","type":"steer"})");

  // The three ids are a string, a number and null, and each returns in its own JSON type. An empty
  // output is still a success, so "error" follows the result and not the text.
  EXPECT_EQ(mcp_reply("c1", std::string("done")), R"({"error":false,"id":"c1","output":"done","type":"reply"})");
  EXPECT_EQ(mcp_reply(7, fail(std::string("no such tool"))), R"({"error":true,"id":7,"output":"no such tool","type":"reply"})");
  EXPECT_EQ(mcp_reply(nullptr, std::string()), R"({"error":false,"id":null,"output":"","type":"reply"})");

  // One question may have several labels, so each id maps to an array even for a single choice.
  EXPECT_EQ(approval_reply(Json{{"id", "a1"}}, true, {{"q0", {"Yes", "No"}}}),
            R"({"allow":true,"answers":{"q0":["Yes","No"]},"id":"a1","type":"reply"})");
  // A recorded request without an id gives "id":null, and no answers give an empty object.
  EXPECT_EQ(approval_reply(Json::object(), false, {}), R"({"allow":false,"answers":{},"id":null,"type":"reply"})");
  EXPECT_EQ(compact_window_line(120000), R"({"type":"compactWindow","window":120000})");
}

// ---- event lines --------------------------------------------------------------------------------

std::vector<std::string> items_of(std::string_view text) {
  std::vector<std::string> out;
  // The text has to be valid JSON, since the parse result is dereferenced unchecked. The message
  // id is fixed to "m", which is why it appears in the expected items.
  for (Parsed& item : parse(*json::parse(text), "m")) {
    // The kind of the item is looked at first because describe takes it as an rvalue. Tool calls
    // are written out here, with id and arguments as JSON, so that a string id shows its quotes
    // and differs from a number.
    if (auto* call = item.get_if<Parsed::McpCall>())
      out.push_back(fmt::format("mcp {} {} id={} args={}", call->server, call->tool, json::write(call->request_id),
                                json::write(call->arguments)));
    else if (item.get_if<Parsed::Event>())  // as JSON with its keys sorted, like the other lines here
      out.push_back(json::write(json::sorted(*json::parse(testing::describe(std::move(item))))));
    else
      out.push_back(testing::describe(std::move(item)));
  }
  // The order is that of parse, so a row with two items also checks which comes first.
  return out;
}

// Most event types appear once with full members and again with members missing or of the wrong
// type, to pin the defaults next to the normal case. An empty item list means that the line is
// ignored.
TEST(Parse, EventLinesToItems) {
  using Items = std::vector<std::string>;
  // Some rows rest on arithmetic. The largest 64-bit number, 18446744073709551615, is kept as a
  // counter, and one more no longer fits and gives 0. An attempt of 4294967298 keeps its low 32
  // bits and reads 2, while a max of -5 is not cut down but replaced by the default 3. An attempt
  // written 2.0 is no whole number in JSON terms and becomes 1.
  struct Case {
    const char* line;
    Items items;
  } cases[] = {
      {R"({"type":"api.text","delta":"Hel"})", {R"({"messageId":"m","text":"Hel","type":"textDelta"})"}},
      {R"({"type":"api.text"})", {R"({"messageId":"m","text":"","type":"textDelta"})"}},
      {R"({"type":"api.reasoning","delta":"hmm"})", {R"({"messageId":"m","text":"hmm","type":"thinking"})"}},
      // Built-in tools go by the interface's names; the summary stays on one line.
      {R"({"type":"api.tool","id":"t1","name":"read_file","summary":"src/a.c"})",
       {R"({"messageId":"m","tool":{"endedAt":null,"id":"t1","name":"Read","parent":null,"startedAt":null,"status":"running","subagent":null,"summary":"src/a.c"},"type":"toolStarted"})"}},
      {R"({"type":"api.tool","name":"mcp__gh__issue","summary":"a\n b"})",
       {R"({"messageId":"m","tool":{"endedAt":null,"id":"","name":"mcp__gh__issue","parent":null,"startedAt":null,"status":"running","subagent":null,"summary":"a b"},"type":"toolStarted"})"}},
      // A written file is a second item.
      {R"({"type":"api.tool_done","id":"t1","output":"ok\n"})",
       {R"({"isError":false,"messageId":"m","output":"ok","toolId":"t1","type":"toolFinished"})"}},
      {R"({"type":"api.tool_done","id":"t2","error":true,"output":"boom","path":"src/a.c"})",
       {R"({"isError":true,"messageId":"m","output":"boom","toolId":"t2","type":"toolFinished"})",
        R"({"messageId":"m","path":"src/a.c","type":"fileTouched"})"}},
      {R"({"type":"api.tool_done","error":"yes","path":5})", {R"({"isError":false,"messageId":"m","toolId":"","type":"toolFinished"})"}},
      {R"({"type":"api.todos","steps":[{"text":"a","status":"done"},{"text":"b","status":"completed"},)"
       R"({"text":"c","status":"in_progress"},{"text":"d","status":"running"},{"text":"e","status":"later"},{"status":"done"},7]})",
       {R"({"messageId":"m","steps":[{"status":"done","text":"a"},{"status":"done","text":"b"},{"status":"running","text":"c"},)"
        R"({"status":"running","text":"d"},{"status":"pending","text":"e"},{"status":"done","text":""},{"status":"pending","text":""}],"type":"planUpdated"})"}},
      {R"({"type":"api.todos","steps":null})", {R"({"messageId":"m","steps":[],"type":"planUpdated"})"}},
      {R"({"type":"api.plan","text":"1. Do it"})", {R"({"messageId":"m","text":"1. Do it","type":"planProposed"})"}},
      // Checks the permission rules can judge; blank and non-text resources dropped.
      {R"({"type":"api.check","id":"c1","title":"Edit a file","detail":"src/a.c\n\nmore","kind":"edit","resources":["/p/src/a.c"," ",5,""]})",
       {R"(unasked [Edit a file] [src/a.c more] target=edit [/p/src/a.c] context={"id":"c1"})"}},
      {R"({"type":"api.check","kind":"screen","resources":"screen"})", {R"(unasked [] [] target=screen context={"id":null})"}},
      // A check of no known kind is the person's to decide.
      {R"({"type":"api.check","id":"c2","title":"Teleport","kind":"teleport","resources":["x"]})",
       {R"(approval [Teleport] [] target=none context={"id":"c2"})"}},
      {R"({"type":"api.check","id":3,"kind":"Edit"})", {R"(approval [] [] target=none context={"id":3})"}},
      {R"({"type":"api.check","id":"c4","kind":null})", {R"(approval [] [] target=none context={"id":"c4"})"}},
      {R"({"type":"api.approval","id":"a1","title":"Run a command","detail":"ls  -la","kind":"command","resources":["ls -la"]})",
       {R"(approval [Run a command] [ls -la] target=command [ls -la] context={"id":"a1"})"}},
      {R"({"type":"api.approval","id":"a2","title":"Something","kind":"other"})",
       {R"(approval [Something] [] target=none context={"id":"a2"})"}},
      {R"({"type":"api.question","id":"q","questions":[{"id":"q0","header":"Pick","question":"Which one?","multiSelect":true,)"
       R"("options":[{"label":"A","description":"first"},{"label":"B"}]},{"id":"q1","multiSelect":"yes","options":null}]})",
       {R"(approval [Question] [Which one?] target=none context={"id":"q"} question [q0] [Pick] multi=true (A: first) (B: ))"
        R"( question [q1] [] multi=false)"}},
      {R"({"type":"api.question","id":"q","questions":[]})", {R"(approval [Question] [] target=none context={"id":"q"})"}},
      {R"({"type":"api.mcp_call","id":"c9","server":"gh","tool":"issue","arguments":{"n":1}})", {R"(mcp gh issue id="c9" args={"n":1})"}},
      {R"({"type":"api.mcp_call"})", {"mcp   id=null args=null"}},
      // Counters count only as non-negative whole numbers.
      {R"({"type":"api.usage","id":"r1","input":10,"cacheRead":20,"cacheWrite":30,"output":40,"context":18446744073709551615})",
       {"usage r1 10 20 30 40 18446744073709551615"}},
      {R"({"type":"api.usage","input":-1,"cacheRead":2.5,"cacheWrite":"3","output":1e3,"context":18446744073709551616})",
       {"usage  0 0 0 0 0"}},
      {R"({"type":"api.retry","reason":"The provider answered 503."})", {"retrying [The provider answered 503.] 1/3"}},
      {R"({"type":"api.retry","reason":"slow","attempt":2,"max":5})", {"retrying [slow] 2/5"}},
      {R"({"type":"api.retry","attempt":4294967298,"max":-5})", {"retrying [] 2/3"}},
      {R"({"type":"api.retry","attempt":2.0,"max":"5"})", {"retrying [] 1/3"}},
      {R"({"type":"api.error","message":"Could not reach Main: refused"})", {"failed Could not reach Main: refused"}},
      {R"({"type":"api.error"})", {"failed "}},
      {R"({"type":"api.session","id":"ses-1"})", {"session ses-1"}},
      {R"({"type":"api.session","id":""})", {}},
      {R"({"type":"api.session"})", {}},
      {R"({"type":"api.session_lost"})", {"session lost"}},
      {R"({"type":"api.commands","commands":[{"name":"compact","description":"Summarize"},{"name":"x","description":5},)"
       R"({"description":"no name"},{"name":7}]})",
       {"commands compact=Summarize x=-"}},
      {R"({"type":"api.commands"})", {"commands"}},
      {R"({"type":"api.steered"})", {"steered"}},
      {R"({"type":"api.compacting"})", {"compacting"}},
      {R"({"type":"api.compacted","summary":"We fixed it."})", {"compacted We fixed it."}},
      {R"({"type":"api.compacted","summary":1})", {"compacted -"}},
      // Lines that are no event of the bridge.
      {R"({"type":"api.unknown","delta":"x"})", {}},
      {R"({"type":5})", {}},
      {R"({"delta":"x"})", {}},
      {R"(["api.text"])", {}},
      {R"("api.text")", {}},
  };
  // The input line is added to a failure because the items alone do not tell which row they belong
  // to. EXPECT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(items_of(c.line), c.items) << c.line;
}

TEST(Parse, ACheckOfUnknownKindIsLogged) {
  // Capturing has to begin before the events are parsed, or the warning would be missed.
  system::testing::capture_logs();
  items_of(R"({"type":"api.check","id":"c2","kind":"teleport"})");
  // A known kind, which must log nothing: together with the line above it makes the expected count
  // exactly one.
  items_of(R"({"type":"api.check","id":"c3","kind":"edit","resources":["a"]})");
  auto logs = system::testing::captured_logs();
  // ASSERT, because the lines below index the first entry.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, logging::LogLevel::Warning);
  EXPECT_EQ(logs[0].target, "quorbelin_server::provider::api::turn");
  // The kind is logged as JSON text, so the quotes belong to the message; a kind that is null or a
  // number would appear without them.
  EXPECT_EQ(logs[0].message, R"(a permission check of unknown kind "teleport" is asked of the person)");
}

}  // namespace
}  // namespace quorbelin::provider::api::turn
