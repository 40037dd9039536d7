// The built-in agent's bridge process as the application runs it: `quorbelin --api-bridge` as a
// child with pipes, against the fake model service on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/bridge_support.h"
#include "base/uuid.h"
#include "fake/model_service.h"
#include "harness/tools/describe.h"

namespace quorbelin::api_testing {
namespace {

using fake_model::Api;
using fake_model::Reply;
namespace fs = std::filesystem;
using system::testing::read_file;
using system::testing::write_file;

// Drives the bridge process with one request line per run and judges it by three traces: the
// events it prints, the chat requests the fake service recorded and the session file left on disk.
// Each test starts from Bridge::request, which is a complete turn, changes the keys it is about,
// and passes the result through line to run or run_live. Replies are queued in the service before
// the run, because the run returns after the process has ended. Each test has its own temporary
// folder, so session files do not carry over from one test to the next.
Json commands_event() {
  return {{"commands", Json::array({{{"description", "Summarize the conversation to free up context"},
                                     {"name", "compact"}}})},
          {"type", "api.commands"}};
}

// Everything in `dir` and below, as paths relative to it.
std::vector<std::string> tree(const fs::path& dir) {
  // Folders are listed as well as files, so a new empty folder also changes the result. Contents
  // are not looked at.
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(entry.path(), dir));
  // The directory iterator gives entries in no fixed order; without the sort, two listings of an
  // unchanged folder could differ.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ApiBridge, TheFirstLineDecidesWhetherThereIsATurn) {
  Bridge bridge;
  Json lost = bridge.request();
  lost["sessionId"] = "gone";
  std::string request = line(bridge.request());
  std::string twice = request;
  // Position 1 is right behind the opening brace, so the line names model m2 first and m1 again
  // further on. It is edited as text because a Json object holds one value per key.
  twice.insert(1, "\"model\":\"m2\",");
  // Exit code 1 goes with api.error, 0 with a lost session, and an empty message means that none
  // is compared. Where the error is 5, the value is no text, so the line is read as a turn and a
  // missing key is reported; column 11 is the closing brace of the 11 characters {"error":5}.
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> types;
    std::string message;  // the start of the error's message
    int code;
  } cases[] = {
      {"empty input", "", {"api.error"}, "The API agent got no turn", 1},
      {"not UTF-8", "\xff\xfe\n", {"api.error"}, "The API agent got no turn", 1},
      {"an error handed over",
       "{\"error\":\"No model is set up\"}\n",
       {"api.error"},
       "No model is set up",
       1},
      {"an error that is no text",
       "{\"error\":5}\n",
       {"api.error"},
       "Bad turn for the API agent: missing field `baseUrl` at line 1 column 11",
       1},
      {"a blank line", "\n", {"api.error"}, "Bad turn for the API agent: ", 1},
      {"a repeated key",
       twice,
       {"api.error"},
       "Bad turn for the API agent: duplicate field `model` at line 1",
       1},
      // Unknown keys ("preset" among them) are ignored; lines behind the request are input.
      {"a readable request",
       line(lost) + "hello\n{\"type\":\"steer\",\"text\":\"x\"}\n",
       {"api.session_lost"},
       "",
       0},
  };
  for (const auto& c : cases) {
    auto run = bridge.run(c.input);
    EXPECT_EQ(run.code, c.code) << c.what;
    EXPECT_EQ(run.types(), c.types) << c.what;
    // A failed EXPECT does not stop the test, so the list is checked for being empty before its
    // first element is read.
    if (!c.message.empty() && !run.events.empty()) {
      std::string message = run.events[0].value("message", "");
      EXPECT_TRUE(message.starts_with(c.message)) << c.what << ": " << message;
      // An expected message that ends in " turn" is the whole sentence and must match exactly. The
      // others are compared as beginnings, which leaves room for parser details such as a column.
      EXPECT_TRUE(!c.message.ends_with(" turn") || message == c.message) << c.what << ": " << message;
    }
    EXPECT_EQ(run.err, "") << c.what;
  }
  // Bridge's constructor creates just the project folder, so a sessions folder would have come
  // from one of the runs. The cases share one Bridge, so a single check covers them all.
  EXPECT_FALSE(fs::exists(bridge.sessions())) << "nothing saved for any of them";
}

// A session id becomes a file name: one that is no plain name is a lost session, and nothing is
// read or written outside the sessions folder.
TEST(ApiBridge, ASessionIdThatIsNoPlainNameIsALostSession) {
  Bridge bridge;
  // Both files are readable sessions beside the sessions folder, where "../x" and the absolute
  // path to y lead once ".json" is added. A bridge that followed them would find a conversation
  // and report no lost session.
  write_file(bridge.dir() / "x.json", R"({"context":1,"messages":[]})");
  write_file(bridge.dir() / "y.json", R"({"context":2,"messages":[]})");
  // The folder must exist before the listing is taken, or its creation would count as a change. On
  // Linux a path such as api-sessions/../x.json also needs it in order to resolve.
  fs::create_directories(bridge.sessions());
  auto before = tree(bridge.dir());
  for (const std::string& id :
       std::vector<std::string>{"../x", (bridge.dir() / "y").string(), "", "a.b", std::string(129, 'a')}) {
    Json request = bridge.request();
    request["sessionId"] = id;
    auto run = bridge.run(line(request));
    EXPECT_EQ(run.code, 0) << id;
    EXPECT_EQ(run.types(), std::vector<std::string>{"api.session_lost"}) << id;
  }
  // The listing compares names, so a created, renamed or removed file shows here; the next check
  // covers the contents of x.json.
  EXPECT_EQ(tree(bridge.dir()), before);
  EXPECT_EQ(read_file(bridge.dir() / "x.json"), R"({"context":1,"messages":[]})");
}

TEST(ApiBridge, ANewSessionIsAnnouncedAnsweredAndSaved) {
  fake_model::Service service;
  service.push(Api::Chat, Reply::say({"Hel", "lo"}));
  Bridge bridge;
  write_file(bridge.root() / "AGENTS.md", "Say hello.");
  auto run = bridge.run(line(bridge.request(service.url() + "/v1")));
  ASSERT_EQ(run.code, 0) << run.err;
  // Asserted, not expected, because elements 0 and 1 are indexed below.
  ASSERT_GE(run.events.size(), 2u);
  EXPECT_EQ(run.events[0]["type"], "api.session") << "before any other event";
  std::string id = run.events[0].value("id", "");
  EXPECT_TRUE(uuid::is_v4(id)) << id;
  EXPECT_EQ(run.events[1], commands_event());
  EXPECT_EQ(run.text(), "Hello");
  EXPECT_TRUE(run.of_type("api.error").empty());

  auto requests = chats(service);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body["model"], "m1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
  const Json& sent = requests[0].body["messages"];
  ASSERT_EQ(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[0]["role"], "system");
  std::string prompt = sent[0].value("content", "");
  EXPECT_TRUE(prompt.starts_with("You are a coding agent working in Quorbelin")) << prompt;
  // The text of the project's AGENTS.md closes the system prompt, behind a heading that names the
  // file.
  EXPECT_TRUE(prompt.ends_with("\n\nThe project's instructions, from AGENTS.md:\n\nSay hello.")) << prompt;
  EXPECT_EQ(sent[1]["role"], "user");
  EXPECT_EQ(requests[0].body["tools"], harness::tools::describe::definitions(false)) << "the built-in tools";

  fs::path file = bridge.session_file(id);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(system::testing::mode_of(file), 0600u);
  // The bytes are compared, so key order and spacing count. Context 19 is the reply's usage, 12
  // input plus 7 output tokens. The system prompt was sent but is not saved, so a resumed turn has
  // to supply it again.
  EXPECT_EQ(read_file(file), R"({"context":19,"messages":[{"role":"user","content":"hi"},)"
                             R"({"role":"assistant","content":"Hello"}],"model":"m1"})");
}

TEST(ApiBridge, ASessionIsResumedWithWhatItsFileHolds) {
  fake_model::Service service;
  Reply answer = Reply::say({"Again"});
  // The thinking arrives in two pieces and is saved joined, as reasoning_content beside the
  // answer.
  answer.thinking = {"Let me ", "think"};
  service.push(Api::Chat, answer);
  Bridge bridge;
  write_file(
      bridge.session_file("s1"),
      R"({"context":300,"messages":[{"role":"user","content":"first"},{"role":"assistant","content":"one"}],"model":"m0"})");
  Json request = bridge.request(service.url() + "/v1");
  request["sessionId"] = "s1";
  request["images"] = Json::array({{{"data", "aGk="}, {"mediaType", "image/png"}}});
  auto run = bridge.run(line(request));
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events[0], commands_event()) << "a session that exists gets no session event";
  EXPECT_EQ(run.text(), "Again");

  auto requests = chats(service);
  ASSERT_EQ(requests.size(), 1u);
  const Json& sent = requests[0].body["messages"];
  // The system prompt, the two messages from the file and the new one.
  ASSERT_EQ(sent.size(), 4u) << sent.dump();
  EXPECT_EQ(sent[1]["content"], "first");
  EXPECT_EQ(sent[2]["content"], "one");

  auto saved = json::parse(read_file(bridge.session_file("s1")));
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)["messages"].size(), 4u);
  // With an image the content is a list, the text first and then the image, its media type and
  // data joined into one data URL. Without an image it is a plain string, as in a new session's
  // file.
  EXPECT_EQ((*saved)["messages"][2],
            (Json{{"role", "user"},
                  {"content", Json::array({{{"type", "text"}, {"text", "hi"}},
                                           {{"type", "image_url"},
                                            {"image_url", {{"url", "data:image/png;base64,aGk="}}}}})}}));
  EXPECT_EQ((*saved)["messages"][3],
            (Json{{"role", "assistant"}, {"content", "Again"}, {"reasoning_content", "Let me think"}}));
  // The file named m0; the model of the current request takes its place.
  EXPECT_EQ((*saved)["model"], "m1");
}

// A file that exists but holds no conversation starts an empty one; what it held is kept as .bad.
TEST(ApiBridge, ASessionFileThatIsNoSessionIsKeptAsideAndTheTurnStartsEmpty) {
  struct Case {
    const char* what;
    std::string held;
    uint64_t context;  // saved after a reply that reports no usage
    bool kept_aside;
  } cases[] = {
      {"messages no list", R"({"messages":{},"context":900})", 0, true},
      {"not JSON", "{\"messages\":[", 0, true},
      {"negative context", R"({"context":-3,"messages":[]})", 0, false},
      {"fractional context", R"({"context":12.5,"messages":[]})", 0, false},
      {"whole context", R"({"context":77,"messages":[]})", 77, false},
  };
  // A new service and folder for each case keep recorded requests and a .bad file from reaching
  // the next one.
  for (const auto& c : cases) {
    fake_model::Service service;
    Reply quiet = Reply::say({"ok"});
    // Zero usage leaves the saved context to what was read from the file: 77 stays 77, while -3
    // and 12.5 count as 0. The default usage of 12 and 7 would hide that difference.
    quiet.usage = {.input = 0, .output = 0};
    service.push(Api::Chat, quiet);
    Bridge bridge;
    write_file(bridge.session_file("s1"), c.held);
    Json request = bridge.request(service.url() + "/v1");
    request["sessionId"] = "s1";
    auto run = bridge.run(line(request));
    EXPECT_EQ(run.code, 0) << c.what << run.err;
    // Starting with api.commands means the session was taken as existing: a new one starts with
    // api.session, and a lost one gives api.session_lost.
    EXPECT_EQ(run.types().front(), "api.commands") << c.what;
    auto requests = chats(service);
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0].body["messages"].size(), 2u) << c.what << ": system and the new message only";
    auto saved = json::parse(read_file(bridge.session_file("s1")));
    ASSERT_TRUE(saved) << c.what;
    EXPECT_EQ((*saved)["context"], c.context) << c.what;
    EXPECT_EQ((*saved)["messages"].size(), 2u) << c.what;
    fs::path bad = bridge.sessions() / "s1.json.bad";
    // Setting the file aside depends on the messages being readable. A negative or fractional
    // context is replaced by 0 and no copy is made.
    EXPECT_EQ(fs::exists(bad), c.kept_aside) << c.what;
    if (c.kept_aside) {
      EXPECT_EQ(read_file(bad), c.held) << c.what;
    }
  }
}

TEST(ApiBridge, ACompactCommandOnAnEmptyHistoryHasNothingToDo) {
  Bridge bridge;
  write_file(bridge.session_file("s1"), R"({"context":0,"messages":[],"model":"m1"})");
  // The address stays at the default of request(), with no fake service behind it, since no model
  // request is expected.
  Json request = bridge.request();
  request["sessionId"] = "s1";
  request["command"] = "compact";
  auto run = bridge.run(line(request));
  EXPECT_EQ(run.code, 0);
  // The whole list is compared, so an extra api.session, api.usage or api.error would fail here as
  // well.
  EXPECT_EQ(run.events,
            (std::vector<Json>{commands_event(),
                               {{"delta", "There is nothing to compact yet."}, {"type", "api.text"}}}));
  // The file stays byte for byte as it was: neither the command nor its notice becomes a message.
  EXPECT_EQ(read_file(bridge.session_file("s1")), R"({"context":0,"messages":[],"model":"m1"})");
}

// The application keeps the bridge's input open while the turn runs: the model reads a file, gets
// its text in the next request, and answers.
TEST(ApiBridge, ATurnGoesThroughToolCallsToTheAnswer) {
  fake_model::Service service;
  // The first request takes this queued tool call. The rule below matches a request that carries
  // the result of call_1, so the answer depends on the tool having run and its result having been
  // sent.
  service.push(Api::Chat, Reply::call({"call_1", "read_file", {{"path", "a.txt"}}}));
  service.rule({.result_of = "call_1"}, Reply::say({"It says alpha."}));
  Bridge bridge;
  write_file(bridge.root() / "a.txt", "alpha\n");
  auto run = bridge.run_live(line(bridge.request(service.url() + "/v1")));
  ASSERT_EQ(run.code, 0) << run.err;
  // Usage appears twice because each of the two model replies reports its own, the first one
  // before the tool starts.
  EXPECT_EQ(run.types(), (std::vector<std::string>{"api.session", "api.commands", "api.usage", "api.tool",
                                                   "api.tool_done", "api.text", "api.usage"}));
  EXPECT_EQ(run.text(), "It says alpha.");
  auto requests = chats(service);
  ASSERT_EQ(requests.size(), 2u);
  auto result = requests[1].tool_result("call_1");
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("alpha"), std::string::npos) << *result;
  // The session is new, so its id has to be taken from the api.session event.
  auto saved = json::parse(read_file(bridge.session_file(run.events[0].value("id", ""))));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["messages"].size(), 4u) << "the message, the call, its result, the answer";
}

TEST(ApiBridge, TheOfferedToolsAreTheBuiltInOnesThenTheRequestsMcpTools) {
  fake_model::Service service;
  service.push(Api::Chat, Reply::say({"ok"}));
  Bridge bridge;
  Json request = bridge.request(service.url() + "/v1");
  // The entry has more keys than the model gets to see: readOnly, server and tool are absent from
  // the definition expected below.
  Json tool = {{"description", "Looks"}, {"name", "mcp__srv__look"}, {"parameters", {{"type", "object"}}},
               {"readOnly", true},       {"server", "srv"},          {"tool", "look"}};
  // The same tool is listed twice to show that duplicates are passed on and not merged.
  request["mcpTools"] = Json::array({tool, tool});
  auto run = bridge.run(line(request));
  ASSERT_EQ(run.code, 0) << run.err;
  auto requests = chats(service);
  ASSERT_EQ(requests.size(), 1u);
  Json definition = {
      {"type", "function"},
      {"function",
       {{"name", "mcp__srv__look"}, {"description", "Looks"}, {"parameters", {{"type", "object"}}}}}};
  Json expected = harness::tools::describe::definitions(false);
  expected.push_back(definition);
  expected.push_back(definition);
  EXPECT_EQ(requests[0].body["tools"], expected) << "the built-in tools, then both, in the request's order";
}

TEST(ApiBridge, APlanningTurnIsOfferedThePlanningTools) {
  fake_model::Service service;
  service.push(Api::Chat, Reply::say({"ok"}));
  Bridge bridge;
  Json request = bridge.request(service.url() + "/v1");
  // This key is the one difference from an ordinary request, and it switches the expected tools
  // from definitions(false) to definitions(true).
  request["plan"] = true;
  auto run = bridge.run(line(request));
  ASSERT_EQ(run.code, 0) << run.err;
  auto requests = chats(service);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body["tools"], harness::tools::describe::definitions(true));
}

}  // namespace
}  // namespace quorbelin::api_testing
