// The context window and compaction: the window lookups and summaries against the fake model
// service on loopback, the size estimates and history rewrites on small conversations.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/json_members.h"
#include "fake/model_service.h"
#include "harness/agent/context.h"
#include "harness/agent/turn.h"

namespace quorbelin::harness::agent::turn {
namespace {

namespace fake = fake_model;
using fake::Api;
using fake::Reply;

// The constants in compact.cpp sit in its unnamed namespace, so the tests hold their own copies of
// the texts. New wording there has to be repeated here, and a new length of this prompt also in
// the size check of 399 in the first Summarize test.
const std::string kInPlace =
    "Stop working for a moment: do not call any tools. Summarize the conversation above so that you can continue "
    "the work from the summary alone. Include the user's goals and instructions, decisions made, files read or "
    "changed with what was learned or done, commands run and their results, the full task list (update_plan "
    "steps), each with its status, and what is left to do. Reply with the summary only.";
// Expected start of what context::summary_request builds, compared exactly. The phrase "Do not
// continue the work yourself" must stay in it, since asks_separately() finds its requests by that.
const std::string kSeparate =
    "Summarize the conversation below, between a user and a coding agent, so that the agent can continue the work "
    "from the summary alone. Include the user's goals and instructions, decisions made, files read or changed with "
    "what was learned or done, commands run and their results, the full task list (update_plan steps), each with "
    "its status, and what is left to do. Do not continue the work yourself. Reply with the summary only.";
const std::string kHeading = "This conversation was compacted. A summary of it so far:\n\n";
const std::string kQuote = "\n\nThe user's latest message, which the work above was answering:\n\n";
const std::string kTailNote = "\n\nThe latest messages follow as they were.";
// Has to equal the note that drop_oldest inserts, because drop_oldest recognizes its own note by
// comparing the whole message. With any difference the case "only the note would go" would drop
// the message instead of refusing.
const Json kNote = {{"role", "user"}, {"content", "(Earlier messages were left out to fit the context window.)"}};

// Takes Json rather than a string, so that a test can also pass an array of parts or a number as
// the content.
Json user(Json content) { return {{"role", "user"}, {"content", std::move(content)}}; }
Json agent_says(Json content) { return {{"role", "assistant"}, {"content", std::move(content)}}; }
Json tool(std::string content) { return {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", std::move(content)}}; }
Json image() { return {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA=="}}}}; }
Json text_part(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }
// `arguments` is a string that holds JSON, not an object, and its bytes are what text_len counts
// for the call. The id "c1" is the one tool() answers to.
Json calling(Json content, std::string name, std::string arguments) {
  Json message = agent_says(std::move(content));
  // The array is spelled out because nlohmann's brace lists choose between object and array by
  // their shape; one call has to stay a list of one.
  message["tool_calls"] = Json::array(
      {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}}});
  return message;
}

// An agent of model "org/m" at `base_url`, with no system prompt and no tools unless a test gives
// them, so that sizes come from the history alone.
Agent agent_at(std::string base_url, uint64_t compact_window = 0) {
  // The key and the extra header are checked on the lookup requests, where they arrive as "Bearer
  // sk-test" and "blue".
  Request request;
  request.base_url = std::move(base_url);
  request.model = "org/m";
  request.provider = "Fake";
  request.api_key = "sk-test";
  request.headers = {{"X-Team", "blue"}};
  request.root = "/nonexistent";
  request.sessions_dir = "/nonexistent";
  request.compact_window = compact_window;
  // The sending half `to` ends with this function, so a test has no way to send the agent anything
  // over this channel.
  auto [to, from] = channel::unbounded<Json>();
  Agent agent = Agent::open(std::move(request), std::move(from));
  // Set after open() so that it replaces whatever tools the agent was opened with. An empty array
  // still counts 2 bytes, "[]", in fixed_size, and makes summarize send its in-place request
  // without tools.
  agent.tools = Json::array();
  return agent;
}

// With `looked_up` set, model_window returns `tokens` without asking the service, so the fake sees
// no lookups from these tests. No value stands for a lookup that found nothing, not for one still
// to be made.
void set_window(Agent& agent, std::optional<uint64_t> tokens) { agent.window = {.looked_up = true, .tokens = tokens}; }

// The event lines written to standard output while `work` runs.
template <class F>
std::vector<Json> events_of(F&& work) {
  // GoogleTest allows one capture of standard output at a time, so `work` must not call events_of
  // itself.
  testing::internal::CaptureStdout();
  work();
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<Json> events;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // A last line without a newline is still parsed: `end` becomes the size of the output, `at`
    // goes one past it, and the loop ends.
    if (end == std::string::npos) end = out.size();
    auto value = json::parse(std::string_view(out).substr(at, end - at));
    EXPECT_TRUE(value) << out.substr(at, end - at);
    if (value) events.push_back(*value);
    at = end + 1;
  }
  return events;
}

std::vector<Json> of_type(const std::vector<Json>& events, std::string_view type) {
  std::vector<Json> out;
  for (const Json& e : events)
    if (json::text_or(e, "type") == type) out.push_back(e);
  return out;
}

// The chat requests the fake received, in order.
std::vector<fake::Request> chats(const fake::Service& service) {
  std::vector<fake::Request> out;
  for (auto& r : service.requests())
    if (r.api == Api::Chat) out.push_back(r);
  return out;
}

// ---- the window ---------------------------------------------------------------------------------

TEST(ModelWindow, ComesFromTheServicesOwnAnswerElseTheFirstListEntryOfTheModel) {
  // `list` wraps entries into the {"data": [...]} body that listed_window reads. The cases that
  // need a malformed or refused list write their body out by hand.
  auto list = [](Json data) { return fake::ModelList{.body = json::write(Json{{"data", std::move(data)}})}; };
  // `page` is the answer at /api/v0/models/org/m and `models` the one at the list. A case with a
  // length in both places shows which one wins: the loaded length, as long as the base ends in
  // "/v1" once trailing slashes are removed.
  struct Case {
    const char* what;
    std::string suffix;  // of the base URL
    std::optional<fake::ModelList> page;
    std::optional<fake::ModelList> models;
    std::optional<uint64_t> window;
    // Four fifths of the window, rounded down, since these agents have no cap. For 8192 that is
    // 8192 / 5 * 4 = 6552, plus 1 from the remainder 2 (2 * 4 / 5), so 6553; without a window it
    // is 0.
    uint64_t limit;
    // The exact requests in order. A base without "/v1" goes straight to the list, which is why
    // one case has a loaded length of 8192 on offer and still ends without a window.
    std::vector<std::string> paths;
  } cases[] = {
      {"the loaded length, base with a trailing slash", "/v1/",
       fake::ModelList{.body = R"({"loaded_context_length":8192})"}, list({{{"id", "org/m"}, {"context_length", 5}}}),
       8192, 6553, {"/api/v0/models/org/m"}},
      {"a fractional length is no length", "/v1/", fake::ModelList{.body = R"({"loaded_context_length":8192.0})"},
       list({{{"id", "other"}, {"context_length", 7}}, {{"id", "org/m"}, {"context_length", 131072}}}), 131072,
       104857, {"/api/v0/models/org/m", "/v1/models"}},
      {"the first size key that is a whole number", "/v1", std::nullopt,
       list({{{"id", "org/m"}, {"max_model_len", "4096"}, {"context_length", -1}, {"context_window", 32000}}}), 32000,
       25600, {"/api/v0/models/org/m", "/v1/models"}},
      {"max_model_len comes first", "", std::nullopt,
       list({{{"id", "org/m"}, {"context_window", 1}, {"context_length", 2}, {"max_model_len", 3000}}}), 3000, 2400,
       {"/models"}},
      {"only the first entry of the model counts", "",
       fake::ModelList{.body = R"({"loaded_context_length":8192})"},
       list({{{"id", "org/m"}}, {{"id", "org/m"}, {"context_length", 9000}}}), std::nullopt, 0, {"/models"}},
      {"no entry of the model", "", std::nullopt, list({{{"id", "org/n"}, {"context_length", 9000}}}), std::nullopt, 0,
       {"/models"}},
      {"a list refused", "", std::nullopt,
       fake::ModelList{.status = 500, .body = R"({"data":[{"id":"org/m","context_length":9}]})"}, std::nullopt, 0,
       {"/models"}},
      {"a body that is no JSON", "/v1", fake::ModelList{.body = "loaded_context_length: 8192"},
       fake::ModelList{.body = "data"}, std::nullopt, 0, {"/api/v0/models/org/m", "/v1/models"}},
      {"no data list", "", std::nullopt, fake::ModelList{.body = R"({"data":{"id":"org/m","context_length":9}})"},
       std::nullopt, 0, {"/models"}},
  };
  // Each case needs a new agent, because the first lookup is remembered in it, and a new service,
  // so that the recorded requests belong to that case alone.
  for (const auto& c : cases) {
    fake::Service service;
    if (c.page) service.page("/api/v0/models/org/m", *c.page);
    if (c.models) service.models(*c.models);
    Agent agent = agent_at(service.url() + c.suffix);
    EXPECT_EQ(agent.model_window(), c.window) << c.what;
    EXPECT_EQ(agent.compact_limit(), c.limit) << c.what;
    // This is the third use of the window, as compact_limit asks for it too. The path check below
    // then proves that all three shared one lookup.
    EXPECT_EQ(agent.model_window(), c.window) << c.what;
    auto requests = service.requests();
    std::vector<std::string> paths;
    for (const auto& r : requests) {
      paths.push_back(r.target);
      EXPECT_EQ(r.method, "GET") << c.what;
      EXPECT_EQ(r.header("Authorization"), "Bearer sk-test") << c.what;
      EXPECT_EQ(r.header("X-Team"), "blue") << c.what;
    }
    EXPECT_EQ(paths, c.paths) << c.what << ": asked once, never again";
  }
}

TEST(ModelWindow, AServiceThatDoesNotAnswerGivesNoWindowAndIsNotAskedAgain) {
  fake::Service service;
  // The base URL has no "/v1", so the list is the one address asked. The request has to run into
  // the 5 s limit of the lookup, and this test takes about that long; the second call returns at
  // once.
  service.models({.stall = true});
  Agent agent = agent_at(service.url());
  EXPECT_EQ(agent.model_window(), std::nullopt);
  EXPECT_EQ(agent.model_window(), std::nullopt);
  EXPECT_EQ(service.requests().size(), 1u);

  // With "/v1" in the base both addresses are tried, and both fail. `looked_up` is set before the
  // first request, so a failure is remembered just like an answer.
  Agent unreachable = agent_at("http://127.0.0.1:9/v1");
  EXPECT_EQ(unreachable.model_window(), std::nullopt);
  EXPECT_TRUE(unreachable.window.looked_up);
}

// A cap of 0 means no cap, and a limit of 0 means none is known. A window of 1 token rounds down
// to 0 and counts as unknown, so the cap of 3000 holds alone. The largest window checks that the
// division comes before the multiplication: UINT64_MAX * 4 would overflow.
TEST(CompactLimit, IsTheSmallerOfFourFifthsOfTheWindowAndTheCap) {
  struct Case {
    std::optional<uint64_t> window;
    uint64_t cap;
    uint64_t limit;
  } cases[] = {
      {131072, 50000, 50000}, {131072, 0, 104857}, {std::nullopt, 0, 0}, {std::nullopt, 7000, 7000},
      {1, 3000, 3000},        {8192, 9000, 6553},  {1, 0, 0},           {UINT64_MAX, 0, UINT64_MAX / 5 * 4},
  };
  for (const auto& c : cases) {
    // The address is not contacted, because set_window below marks the lookup as done.
    Agent agent = agent_at("http://127.0.0.1:9", c.cap);
    set_window(agent, c.window);
    EXPECT_EQ(agent.compact_limit(), c.limit) << c.window.value_or(0) << " " << c.cap;
  }
}

// ---- sizes --------------------------------------------------------------------------------------

TEST(Sizes, CountBytesOfTextAndCallArguments) {
  // Sizes are bytes, not characters: the é in "héllo" takes two, which makes 6. Images add
  // nothing, and of a tool call the arguments count but not the name or id: "ok" and {"path":"a"}
  // give 2 + 12. Values of an unexpected type count 0 instead of failing.
  struct Case {
    Json message;
    size_t bytes;
  } cases[] = {
      {user("héllo"), 6},
      {user(Json::array({text_part("ab"), image(), text_part("cd")})), 4},
      {calling("ok", "read_file", R"({"path":"a"})"), 2 + 12},
      {calling(nullptr, "x", "{}"), 2},
      {{{"role", "tool"}, {"content", 5}}, 0},
      {Json::array({"not", "a", "message"}), 0},
      {{{"tool_calls", {{{"function", {{"arguments", 7}}}}, "x"}}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(context::text_len(c.message), c.bytes) << c.message;

  Agent agent = agent_at("http://127.0.0.1:9");
  // Three bytes here and two for the empty tool list make 5 / 4 = 1. Divided one by one, both
  // would round down to 0.
  agent.system = "abc";
  EXPECT_EQ(agent.fixed_size(), 1u) << "(3 + 2) / 4: one division of the sum";
  agent.tools = Json::array({{{"type", "function"}, {"function", {{"name", "t"}}}}});
  EXPECT_EQ(agent.fixed_size(), (3 + json::write(agent.tools).size()) / 4);
}

// ---- the history rewrites -----------------------------------------------------------------------

TEST(SummaryRequest, IsTheSeparatePromptAndATranscript) {
  // The odd shapes fix how the transcript treats them: text is trimmed, a part of unknown type is
  // left out, a missing role or "system" is shown as "User", a call without a usable name or
  // arguments leaves blanks, and content that is an object gives an empty text after its label.
  std::vector<Json> messages = {
      user("  fix it \n"),
      calling(" done ", "read_file", R"({"path":"a"})"),
      tool("file text"),
      user(Json::array({text_part("look"), image(), {{"type", "other"}}, text_part("here")})),
      {{"content", "no role"}},
      {{"role", "system"}, {"tool_calls", {{{"function", {{"name", 3}}}}}}},
      agent_says(Json::object()),
  };
  Json request = context::summary_request(messages);
  ASSERT_EQ(request["role"], "user");
  // Pins the length of the copy above, so that changing the prompt in both places still fails here
  // until the number is changed too.
  EXPECT_EQ(kSeparate.size(), 426u);
  EXPECT_EQ(request["content"], kSeparate +
                                    "\n\n<conversation>\n"
                                    "User: fix it\n\n"
                                    "Agent: done\n[called read_file with {\"path\":\"a\"}]\n\n"
                                    "Tool result: file text\n\n"
                                    "User: look\n[image]\nhere\n\n"
                                    "User: no role\n\n"
                                    "User: [called  with ]\n\n"
                                    "Agent: \n"
                                    "</conversation>");
  // An empty history still yields both tags, with an empty line between them.
  EXPECT_EQ(context::summary_request({})["content"], kSeparate + "\n\n<conversation>\n\n</conversation>");
}

// If the tail opens with a user message, the summary is merged into it, so the result doesn't
// start with two user messages in a row. A string gets "S\n\n" in front, an array gets a text part
// of its own so that images stay, and content of another kind, such as 5, is replaced.
TEST(WithSummary, TheSummaryOpensTheFirstUserMessageOrComesBeforeTheTail) {
  struct Case {
    const char* what;
    std::vector<Json> tail;
    std::vector<Json> result;
  } cases[] = {
      {"empty tail", {}, {user("S")}},
      {"string content", {user("next"), agent_says("a")}, {user("S\n\nnext"), agent_says("a")}},
      {"array content",
       {user(Json::array({text_part("next"), image()}))},
       {user(Json::array({text_part("S"), text_part("next"), image()}))}},
      {"no content", {{{"role", "user"}}}, {{{"role", "user"}, {"content", "S\n\n"}}}},
      {"content of another kind", {user(5)}, {user("S\n\n")}},
      {"an agent message first", {agent_says("a"), user("u")}, {user("S"), agent_says("a"), user("u")}},
      {"a tool message first", {tool("t")}, {user("S"), tool("t")}},
  };
  for (const auto& c : cases) EXPECT_EQ(context::with_summary("S", c.tail), c.result) << c.what;
}

// The search for a cut starts at n / 2. Of five messages with no user message from index 2 on, the
// first that is not a tool result is index 4, so four go and the note takes their place. A cut at
// a user message needs no note. The note-only case must return false, or summarize's loop of
// dropping until the conversation fits would not end.
TEST(DropOldest, LeavesOutTheOlderHalfFromAUserMessageOn) {
  struct Case {
    const char* what;
    std::vector<Json> before;
    bool dropped;
    std::vector<Json> after;
  } cases[] = {
      {"the first non-tool message after the middle",
       {user("u0"), agent_says("a1"), tool("t2"), tool("t3"), agent_says("a4")},
       true,
       {kNote, agent_says("a4")}},
      {"a user message after the middle", {user("u0"), agent_says("a1"), user("u2"), agent_says("a3")}, true,
       {user("u2"), agent_says("a3")}},
      {"only tool messages after the middle", {user("u0"), tool("t1"), tool("t2")}, true, {kNote, tool("t2")}},
      {"one message", {user("u0")}, false, {user("u0")}},
      {"nothing", {}, false, {}},
      {"only the note would go", {kNote, agent_says("a1")}, false, {kNote, agent_says("a1")}},
      {"a message that is no object", {Json(5), Json("x")}, true, {kNote, Json("x")}},
  };
  for (const auto& c : cases) {
    Agent agent = agent_at("http://127.0.0.1:9");
    agent.messages = c.before;
    EXPECT_EQ(agent.drop_oldest(), c.dropped) << c.what;
    EXPECT_EQ(agent.messages, c.after) << c.what;
  }
}

// ---- summaries ----------------------------------------------------------------------------------

// Summary replies told apart by the prompt that asks for them.
fake::Match asks_in_place() { return {.api = Api::Chat, .contains = "Stop working for a moment"}; }
// The phrase of each matcher occurs in one of the two prompts and not in the other; were it in
// both, one rule could answer the other's request.
fake::Match asks_separately() { return {.api = Api::Chat, .contains = "Do not continue the work yourself"}; }

// The automatic path with all its parts: the in-place request, a kept tail, and a quote, because
// the user's last message falls just outside that tail.
TEST(Summarize, OnItsOwnItKeepsTheLatestMessagesAndQuotesTheUsersLastWords) {
  fake::Service service;
  // The pieces join to "  Did X.\n", which has to arrive trimmed as "Did X." in both the history
  // and the event.
  service.rule(asks_in_place(), Reply::say({"  Did ", "X.\n"}));
  Agent agent = agent_at(service.url() + "/v1");
  set_window(agent, 8192);  // L = 6553
  agent.tools = Json::array({{{"type", "function"}, {"function", {{"name", "t"}}}}});
  agent.context = 7000;
  // At 4760 bytes this message no longer fits beside the 5240 already kept. It goes into the
  // summarized part, and as the tail then has no user message, its text is quoted after the
  // summary.
  std::string quote(4760, 'c');
  // 30000 bytes: the kept tail is at most min(1310 * 4, 30000 / 3) = 5240 bytes, which the last
  // three messages fill exactly.
  std::vector<Json> history = {user(std::string(12000, 'a')), agent_says(std::string(8000, 'b')), user(quote),
                               calling(std::string(2000, 'd'), "read_file", std::string(1000, 'e')),
                               tool(std::string(1240, 'f')), agent_says(std::string(1000, 'g'))};
  // A copy, because summarize moves messages out of the agent and `history` is still needed for
  // the comparisons below.
  agent.messages = history;

  Status done;
  auto events = events_of([&] { done = agent.summarize(true); });
  ASSERT_TRUE(done) << done.error();

  std::string summary = kHeading + "Did X." + kQuote + quote + kTailNote;
  // The tail opens with an agent message, so the summary becomes a user message of its own in
  // front of it. The sum of the tail equals the allowance exactly, which shows that the bound is
  // inclusive.
  EXPECT_EQ(agent.messages, (std::vector<Json>{user(summary), history[3], history[4], history[5]}));
  EXPECT_EQ(agent.context, 0u);
  EXPECT_FALSE(agent.quiet);
  EXPECT_EQ(of_type(events, "api.compacted"), (std::vector<Json>{{{"summary", "Did X."}, {"type", "api.compacted"}}}));
  EXPECT_TRUE(of_type(events, "api.text").empty()) << "the summary is not streamed";

  auto sent = chats(service);
  ASSERT_EQ(sent.size(), 1u);
  const Json& messages = sent[0].body["messages"];
  ASSERT_EQ(messages.size(), 5u) << "system, the three older messages and the prompt";
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(messages[i + 1]["content"], history[i]["content"]);
  EXPECT_EQ(messages[4], user(kInPlace));
  EXPECT_EQ(kInPlace.size(), 399u);
  EXPECT_EQ(sent[0].body["tools"], agent.tools) << "the in-place request offers the tools";
}

// An in-place reply that calls a tool is discarded even though the request succeeded, and the
// transcript request follows. With no window known, nothing is judged too large and no message is
// dropped.
TEST(Summarize, ByCommandAReplyWithToolCallsLeadsToTheSeparateRequest) {
  fake::Service service;
  service.rule(asks_in_place(), Reply::call({"c9", "read_file", {{"path", "x"}}}));
  service.rule(asks_separately(), Reply::say({" Summary ", "B \n"}));
  Agent agent = agent_at(service.url() + "/v1");
  set_window(agent, std::nullopt);  // and no cap: L = 0, no tail
  agent.tools = Json::array({{{"type", "function"}, {"function", {{"name", "t"}}}}});
  std::vector<Json> history = {user("fix it"), calling("", "read_file", R"({"path":"a"})"), tool("text"),
                               user(Json::array({text_part("see"), image()})), agent_says("done")};
  agent.messages = history;

  Status done;
  auto events = events_of([&] { done = agent.summarize(false); });
  ASSERT_TRUE(done) << done.error();
  // The quote belongs to automatic compaction; by command the user's last words are left to the
  // summary.
  EXPECT_EQ(agent.messages, std::vector<Json>{user(kHeading + "Summary B")}) << "no quote, no tail";
  // By command the event carries the untrimmed reply, while the history above holds the trimmed
  // one.
  EXPECT_EQ(of_type(events, "api.text"), (std::vector<Json>{{{"delta", " Summary B \n"}, {"type", "api.text"}}}))
      << "the reply as received, once";
  EXPECT_TRUE(of_type(events, "api.compacted").empty());

  auto sent = chats(service);
  ASSERT_EQ(sent.size(), 2u);
  const Json& separate = sent[1].body["messages"];
  ASSERT_EQ(separate.size(), 2u);
  // Equality with the whole history also proves that the in-place prompt was taken off again
  // before the transcript was built.
  EXPECT_EQ(separate[1], context::summary_request(history));
  EXPECT_FALSE(sent[1].has_tools());
}

TEST(Summarize, AConversationTooLargeForTheWindowIsShortenedUntilTheSummaryFits) {
  fake::Service service;
  // This error has to answer the first request alone: the overflow it reports forces one more
  // drop, and the rule below then answers the retry.
  service.rule(asks_separately(), Reply::error(413, "Request too large"), true);
  service.rule(asks_separately(), Reply::say({"Short."}));
  Agent agent = agent_at(service.url() + "/v1");
  // The limit is 80 tokens, so at most 80 / 5 * 4 = 64 bytes may be kept. The last message has
  // 100, hence there is no tail and all four messages are up for summarizing: 1100 / 4 = 275
  // tokens, far over 90.
  set_window(agent, 100);  // the in-place request may carry 90 tokens, 360 bytes
  std::vector<Json> history = {user(std::string(400, 'a')), agent_says(std::string(400, 'b')),
                               user(std::string(200, 'c')), agent_says(std::string(100, 'd'))};
  agent.messages = history;

  Status done;
  // The events are not needed here, but capturing them keeps them out of the test's output and
  // still checks that each line parses.
  events_of([&] { done = agent.summarize(false); });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(agent.messages, std::vector<Json>{user(kHeading + "Short.")});

  auto sent = chats(service);
  ASSERT_EQ(sent.size(), 2u) << "no in-place request: the history is over 90 tokens";
  // Dropped until it fits (300 bytes after the first drop), then once more on the overflow.
  EXPECT_EQ(sent[0].body["messages"][1], context::summary_request({history[2], history[3]}));
  // The second drop cuts at an agent message, so the note stands in for the user message that
  // went.
  EXPECT_EQ(sent[1].body["messages"][1], context::summary_request({kNote, history[3]}));
}

// Three ways to fail: a reply that is empty once trimmed, which is final and leads to no second
// request; a refusal of both requests; and an overflow that dropping cannot cure. In the last, the
// three messages before the tail shrink to one, which drop_oldest refuses to shorten further, and
// the error of that attempt is reported.
TEST(Summarize, AFailedOrEmptySummaryKeepsTheConversation) {
  struct Case {
    const char* what;
    std::optional<Reply> in_place;
    std::optional<Reply> separate;
    std::string error;  // the start of it
    bool dropped;       // the overflow loop left out the older messages
  } cases[] = {
      {"white space with reasoning", Reply{.thinking = {"hm"}, .text = {" \n\t"}}, std::nullopt,
       "The model returned an empty summary, so the conversation was kept", false},
      {"both refused", Reply::error(401, "Invalid key"), Reply::error(401, "Invalid key"), "Invalid key (401)", false},
      {"the separate one overflows to the end", Reply::error(413, "Too large"), Reply::error(413, "Too large"),
       "Too large (413)", true},
  };
  for (const auto& c : cases) {
    fake::Service service;
    if (c.in_place) service.rule(asks_in_place(), *c.in_place);
    if (c.separate) service.rule(asks_separately(), *c.separate);
    Agent agent = agent_at(service.url() + "/v1");
    set_window(agent, 8192);
    // Any value but 0 will do: success resets the count, so finding 1234 again shows that a
    // failure left it alone.
    agent.context = 1234;
    std::vector<Json> history = {user(std::string(3000, 'a')), agent_says(std::string(3000, 'b')),
                                 user(std::string(3000, 'c')), agent_says(std::string(3000, 'd'))};
    agent.messages = history;
    Status done;
    auto events = events_of([&] { done = agent.summarize(true); });
    ASSERT_FALSE(done) << c.what;
    EXPECT_TRUE(done.error().starts_with(c.error)) << c.what << ": " << done.error();
    // The tail (the last message: 3000 of at most 4000 bytes) is back in place either way.
    // The overflow loop keeps what it left out of the part it summarized: the first two messages.
    std::vector<Json> expected = c.dropped ? std::vector<Json>{history[2], history[3]} : history;
    EXPECT_EQ(agent.messages, expected) << c.what;
    EXPECT_EQ(agent.context, 1234u) << c.what;
    // `quiet` is set while the summary is requested. Left on after a failure, it would carry over
    // into the agent's later work.
    EXPECT_FALSE(agent.quiet) << c.what;
    EXPECT_TRUE(of_type(events, "api.compacted").empty()) << c.what;
  }
}

// With fewer than two messages no tail is split off, so the single message is both summarized and,
// as the user's latest, quoted. The note about following messages is absent because none follow.
TEST(Summarize, AOneMessageHistoryIsSummarizedWhole) {
  fake::Service service;
  service.rule(asks_in_place(), Reply::say({"Asked hi."}));
  Agent agent = agent_at(service.url() + "/v1");
  set_window(agent, 8192);
  agent.messages = {user("hi")};
  Status done;
  events_of([&] { done = agent.summarize(true); });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(agent.messages, std::vector<Json>{user(kHeading + "Asked hi." + kQuote + "hi")});
}

}  // namespace
}  // namespace quorbelin::harness::agent::turn
