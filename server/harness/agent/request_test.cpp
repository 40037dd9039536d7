// The steps of a model request taken one at a time: what is sent, how lines become a reply, what
// an attempt's outcome leads to. The loopback tests (request_send_test.cpp) run them together.
#include "harness/agent/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include "base/clock.h"
#include "base/json_members.h"
#include "harness/agent/request_steps.h"
#include "harness/agent/request_stream_cases.h"
#include "system/sse.h"

namespace quorbelin::harness::agent::request {
namespace {

using namespace std::chrono_literals;

// These tests call the request steps directly, without a network: building the body, headers and
// URL, turning streamed lines into a reply, counting usage, and judging an attempt and its wait.
// Most are tables whose rows run through one loop, with SCOPED_TRACE or a streamed value naming
// the row that failed. Helpers supply a connection with fixed names, a body parsed back from its
// text, and a stream reader that collects events, reply and failure. Time and UUIDs are passed in
// or bounded, so the results do not depend on chance. Nothing is shared between tests, so they can
// run in any order.
Connection connection(std::string base_url, std::string model = "gpt-x") {
  return {.base_url = std::move(base_url), .model = std::move(model), .provider = "Fake", .session_id = "sess-1"};
}

// Builds the body as text and parses it back, so the tests see what would be sent and not an
// intermediate value. Without `from`, reasoning starts at last_user(history). A body that fails to
// parse records a failure with its text and yields a null Json, so later checks in the caller fail
// too.
Json parsed_body(const Connection& c, const std::vector<Json>& history, const std::optional<Json>& tools = {},
                 std::optional<size_t> from = {}) {
  Service service = service_of(c.base_url, c.model);
  std::string body = body_of(c, service, "Be brief.", history, tools, from.value_or(last_user(history)));
  auto parsed = json::parse(body);
  EXPECT_TRUE(parsed) << body;
  return parsed ? *parsed : Json();
}

// The keys come out in the order the object holds them, not sorted, which lets a test pin the
// member order of a body or an event.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// The rows separate three independent extras. Cache marks need both the OpenRouter host, in either
// letter case, and a model starting with lowercase "anthropic/"; "Anthropic/claude-x" gets none.
// The session header follows the OpenRouter host whatever the model, and the cache key appears for
// the OpenAI host. The loopback row shows that an anthropic model name alone earns nothing.
TEST(RequestBody, MembersInOrderAndTheServicesOwnExtras) {
  const Json mark = {{"type", "ephemeral"}};
  const Json tools = Json::array({{{"function", {{"name", "a"}}}, {"type", "function"}},
                                  {{"function", {{"name", "b"}}}, {"type", "function"}}});
  const std::vector<Json> history = {{{"content", "hello"}, {"role", "user"}}};
  struct Case {
    std::string base_url, model;
    bool marks, session_header, cache_key;
  } cases[] = {
      {"https://openrouter.ai/api/v1", "anthropic/claude-x", true, true, false},
      {"HTTPS://OpenRouter.AI/api/v1/", "anthropic/claude-x", true, true, false},
      {"https://openrouter.ai/api/v1", "Anthropic/claude-x", false, true, false},
      {"https://openrouter.ai/api/v1", "openai/gpt-5", false, true, false},
      {"https://api.openai.com/v1", "gpt-5", false, false, true},
      {"http://127.0.0.1:1/v1", "anthropic/claude-x", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url + " " + c.model);
    Connection conn = connection(c.base_url, c.model);
    conn.effort = "high";
    Json body = parsed_body(conn, history, tools);
    // This is the exact order of the body's members, with the cache key last when there is one.
    // Appending a new member elsewhere in body_of breaks this comparison even if the values are
    // right.
    std::vector<std::string> expected = {"model", "messages", "stream", "stream_options", "tools", "reasoning_effort"};
    if (c.cache_key) expected.push_back("prompt_cache_key");
    EXPECT_EQ(keys(body), expected);
    EXPECT_EQ(body["model"], c.model);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"], Json({{"include_usage", true}}));
    EXPECT_EQ(body["reasoning_effort"], "high");
    if (c.cache_key) {
      EXPECT_EQ(body["prompt_cache_key"], "sess-1");
    }
    auto headers = headers_of(conn, service_of(c.base_url, c.model));
    // Name and value must both match as written, so a header spelled with capitals or carrying
    // another session id counts as absent.
    bool session = std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>("x-session-id", "sess-1")) != headers.end();
    EXPECT_EQ(session, c.session_header);
    const Json& system = body["messages"][0];
    const Json& user = body["messages"][1];
    // A mark sits on a text part, so a marked string content turns into a list with one part.
    // Without marks the user message and the tools must come through exactly as they were given.
    if (c.marks) {
      EXPECT_EQ(system, Json({{"content", Json::array({{{"cache_control", mark}, {"text", "Be brief."}, {"type", "text"}}})},
                              {"role", "system"}}));
      EXPECT_EQ(user["content"], Json::array({{{"cache_control", mark}, {"text", "hello"}, {"type", "text"}}}));
      // Only the last tool carries the mark; the one before it stays equal to its input.
      EXPECT_EQ(body["tools"][0], tools[0]);
      EXPECT_EQ(keys(body["tools"][1]), (std::vector<std::string>{"cache_control", "function", "type"}));
      EXPECT_EQ(body["tools"][1]["cache_control"], mark);
    } else {
      EXPECT_EQ(system, Json({{"content", "Be brief."}, {"role", "system"}}));
      EXPECT_EQ(user, history[0]);
      EXPECT_EQ(body["tools"], tools);
    }
  }
  // Without tools or effort the body has neither; an empty system prompt is still sent.
  Connection plain = connection("http://127.0.0.1:1");
  // A default service and a null tools value leave out the optional members. Comparing the raw
  // text also pins the compact spacing, which a comparison of parsed values would miss.
  std::string text = body_of(plain, {}, "", history, std::nullopt, 0);
  EXPECT_EQ(text, R"({"model":"gpt-x","messages":[{"content":"","role":"system"},{"content":"hello","role":"user"}],)"
                  R"("stream":true,"stream_options":{"include_usage":true}})");
}

// The search runs backwards from the end of the history. Index 3 has null content and index 2 an
// empty string, so both are passed over and the mark lands on index 1. In the body the indices are
// one higher because the system message comes first.
TEST(RequestBody, TheMarkGoesOnTheLastMessageWithText) {
  const Json mark = {{"type", "ephemeral"}};
  Connection conn = connection("https://openrouter.ai/api/v1", "anthropic/claude-x");
  std::vector<Json> history = {
      {{"content", "first"}, {"role", "user"}},
      {{"content", Json::array({{{"text", "said"}, {"type", "text"}}, {{"image_url", {{"url", "u"}}}, {"type", "image_url"}}})},
       {"role", "assistant"}},
      {{"content", ""}, {"role", "user"}},
      {{"content", nullptr}, {"role", "assistant"}, {"tool_calls", Json::array()}},
  };
  Json body = parsed_body(conn, history);
  EXPECT_EQ(body["messages"][1], history[0]);
  // The mark goes on the text part although an image part follows it: the last text counts, not
  // the last part.
  EXPECT_EQ(body["messages"][2]["content"][0], Json({{"cache_control", mark}, {"text", "said"}, {"type", "text"}}));
  EXPECT_EQ(body["messages"][2]["content"][1], history[1]["content"][1]);
  EXPECT_EQ(body["messages"][3], history[2]);
  EXPECT_EQ(body["messages"][4], history[3]);
  // No message with text: only the system message carries a mark.
  Json none = parsed_body(conn, {{{"content", ""}, {"role", "user"}}});
  EXPECT_EQ(none["messages"][1], Json({{"content", ""}, {"role", "user"}}));
}

// The last user message here is at index 4, so by default the messages at 0 to 3 lose their
// reasoning_content and those at 4 and 5 keep it. An explicit start overrides that: 0 keeps all
// six, 2 keeps four, and 6, one past the end, keeps none.
TEST(RequestBody, ReasoningIsSentOnlyFromTheLastUserMessageOn) {
  std::vector<Json> history;
  for (const char* role : {"user", "assistant", "tool", "assistant", "user", "assistant"})
    history.push_back({{"content", "c"}, {"reasoning_content", "r"}, {"role", role}});
  struct Case {
    std::optional<size_t> from;
    size_t first_kept;
  } cases[] = {{std::nullopt, 4}, {0, 0}, {2, 2}, {6, 6}};
  for (const auto& c : cases) {
    Json body = parsed_body(connection("http://h"), history, std::nullopt, c.from);
    // The body index is shifted by one for the system message, while first_kept counts positions
    // in the history.
    for (size_t i = 0; i < history.size(); ++i)
      EXPECT_EQ(body["messages"][i + 1].contains("reasoning_content"), i >= c.first_kept) << i;
  }
  // With no user message to find, last_user answers 0, the same value as for a user message at the
  // front, so reasoning is then kept from the start.
  EXPECT_EQ(last_user({}), 0u);
  EXPECT_EQ(last_user({{{"role", "assistant"}}}), 0u);
}

// A non-empty string becomes a one-part list with the mark, and in a list the last text part gets
// it. Empty text, null, a number, a list without text and an empty list stay unchanged, so
// mark_text can be called on a message of unknown shape.
TEST(RequestBody, MarkText) {
  const Json mark = {{"type", "ephemeral"}};
  struct Case {
    Json content, expected;
  } cases[] = {
      {"hi", Json::array({{{"cache_control", mark}, {"text", "hi"}, {"type", "text"}}})},
      {"", ""},
      {nullptr, nullptr},
      {42, 42},
      {Json::array({{{"text", "a"}, {"type", "text"}}, {{"text", "b"}, {"type", "text"}}, {{"type", "image_url"}}}),
       Json::array({{{"text", "a"}, {"type", "text"}}, {{"cache_control", mark}, {"text", "b"}, {"type", "text"}}, {{"type", "image_url"}}})},
      {Json::array({{{"type", "image_url"}}}), Json::array({{{"type", "image_url"}}})},
      {Json::array(), Json::array()},
  };
  for (const auto& c : cases) {
    Json message = {{"content", c.content}, {"role", "user"}};
    mark_text(message, mark);
    EXPECT_EQ(message["content"], c.expected) << c.content;
  }
  // A message without content must not gain a content member by being looked at.
  Json bare = {{"role", "user"}};
  mark_text(bare, mark);
  EXPECT_EQ(bare, Json({{"role", "user"}}));
}

// The added headers are appended and do not replace the fixed ones: Content-Type appears twice,
// first as application/json and later as text/plain. Headers is compared as an ordered list, so
// both the order and the duplicate matter.
TEST(RequestHeaders, FixedOnesFirstThenThePersonsInOrder) {
  Connection conn = connection("https://openrouter.ai/api/v1/");
  conn.api_key = "sk-1";
  conn.headers = {{"X-Title", "Q"}, {"Content-Type", "text/plain"}, {"HTTP-Referer", "r"}};
  EXPECT_EQ(headers_of(conn, service_of(conn.base_url, conn.model)),
            (system::http::Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-1"},
                                   {"x-session-id", "sess-1"}, {"X-Title", "Q"}, {"Content-Type", "text/plain"},
                                   {"HTTP-Referer", "r"}}));
  Connection keyless = connection("http://h");
  // An empty key gives no Authorization header at all, rather than a Bearer with nothing after it.
  // The default service also leaves out the session header, although the connection has a session
  // id.
  EXPECT_EQ(headers_of(keyless, {}), (system::http::Headers{{"Content-Type", "application/json"}}));
  // All trailing slashes are dropped before the path is added, so a base URL with three of them
  // and one with none give the same address.
  EXPECT_EQ(url_of("http://h/v1///"), "http://h/v1/chat/completions");
  EXPECT_EQ(url_of("http://h/v1"), "http://h/v1/chat/completions");
  // Only a part in a content list whose type is image_url counts as an image; the same word as
  // plain message text does not.
  EXPECT_TRUE(holds_image({{{"content", Json::array({{{"type", "image_url"}}})}}}));
  EXPECT_FALSE(holds_image({{{"content", "image_url"}}, {{"content", Json::array({{{"type", "text"}}})}}}));
}

// Feeds a body through the one line splitter and the stream's step, as the reader does.
struct Read {
  std::vector<Json> events;
  Reply reply;
  // When this is set the stream was not finished, and `reply` still has its default members.
  std::optional<std::string> failure;
};
// Runs a whole body through the splitter with a step that returns false once the stream reports
// something other than More, which asks the splitter to stop. The splitter's finish runs only if
// feed returned true. The reply is then taken from the stream unless it failed, with a fixed UUID
// so that generated call ids can be predicted.
Read read_lines(const std::string& body, bool quiet) {
  Read out;
  Emit emit = [&](const Json& e) { out.events.push_back(e); };
  Stream stream("Fake", quiet, emit);
  system::sse::Lines lines;
  bool done = false;
  auto step = [&](std::string_view line) {
    Stream::Step s = stream.line(line);
    if (s == Stream::Step::Failed) out.failure = stream.failure();
    done = s != Stream::Step::More;
    return !done;
  };
  if (lines.feed(body, step)) lines.finish(step);
  if (!out.failure) out.reply = stream.finish({.uuid = [] { return std::string("0123abcd-0000-4000-8000-0000000000ff"); }});
  return out;
}

TEST(RequestStream, LinesBecomeTheReply) {
  for (const auto& c : cases::stream_cases()) {
    SCOPED_TRACE(c.name);
    Read read = read_lines(c.body, c.quiet);
    EXPECT_EQ(read.failure, c.failure);
    // A failed read has no reply to compare, so the case ends with the failure message.
    if (c.failure) continue;
    EXPECT_EQ(read.reply.text, c.text);
    EXPECT_EQ(read.reply.reasoning, c.reasoning);
    EXPECT_EQ(read.reply.reasoning_content, c.reasoning_content);
    EXPECT_EQ(read.reply.truncated, c.truncated);
    EXPECT_EQ(read.reply.tokens, c.tokens);
    std::vector<std::pair<std::string, std::string>> calls;
    for (const auto& call : read.reply.calls) calls.emplace_back(call.name, call.arguments);
    EXPECT_EQ(calls, c.calls);
    // The sizes are asserted, not just expected, because the loop below indexes the calls by the
    // expected ids.
    ASSERT_EQ(read.reply.calls.size(), c.ids.size());
    // An expected id of "call_*" stands for a generated one: "call_" followed by the fixed UUID
    // with its hyphens removed, 32 hex digits in all. Other ids must come through as the service
    // sent them.
    for (size_t i = 0; i < c.ids.size(); ++i)
      EXPECT_EQ(read.reply.calls[i].id, c.ids[i] == "call_*" ? "call_0123abcd000040008000" + std::string("0000000000ff") : c.ids[i]);
    // Text and reasoning events are gathered into one list with a prefix, so their order relative
    // to each other is checked too. Other event types are skipped.
    std::vector<std::string> shown;
    for (const auto& e : read.events)
      if (e["type"] == "api.text" || e["type"] == "api.reasoning") {
        // The event holds exactly these two members, in this order.
        EXPECT_EQ(keys(e), (std::vector<std::string>{"delta", "type"}));
        shown.push_back((e["type"] == "api.text" ? "text:" : "reasoning:") + e["delta"].get<std::string>());
      }
    EXPECT_EQ(shown, c.shown);
  }
}

// The lean reader of plain text chunks takes what it is sure of, and reads it as the parse does.
TEST(RequestStream, PlainChunksAreReadAsTheParseReadsThem) {
  // A member that is missing or is not a string, such as null or 7, reads as none. The lean reader
  // must give the same answer for these as for an absent member.
  auto text_of = [](const Json& object, std::string_view key) -> std::optional<std::string> {
    if (const std::string* text = json::text_at(object, key)) return *text;
    return std::nullopt;
  };
  // Forty nested lists inside the payload's object are well-formed JSON, yet plain_chunk is
  // expected to decline them.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  struct Case {
    std::string payload;
    // False means plain_chunk gives no value, which is not a verdict that the payload is bad. Rows
    // with usage, an error member, tool calls or repeated keys are valid JSON and still declined,
    // next to rows that are broken, such as one with a trailing comma.
    bool taken;
  } cases[] = {
      {R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})", true},
      {R"( { "choices" : [ { "delta" : { "content" : "a\nb\u00e9\"" } } ] } )", true},
      {R"({"choices":[{"delta":{"content":null,"reasoning_content":"think"},"finish_reason":"length"}]})", true},
      {R"({"choices":[{"delta":{"reasoning":"r","content":7}}],"x":[true,false,null,-0,12,{"a":[]}]})", true},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"tool_calls":[]}}]})", true},
      {R"({"choices":[]})", true},
      {R"({"choices":[3]})", true},
      {R"({"choices":{"delta":{"content":"a"}}})", true},
      {R"({"choices":[{"delta":"text"}]})", true},
      {"{\"choices\":[{\"delta\":{\"content\":\"x\x9a\"}}],\"id\":\"\xff\"}", true},
      {R"({"choices":[{"delta":{"content":"a"}}],"usage":{"total_tokens":3}})", false},
      {R"({"error":null,"choices":[{"delta":{"content":"a"}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})", false},
      {R"({"choices":[{"delta":{"con\u0074ent":"a"}}]})", false},
      {R"({"id":"\ud800","choices":[{"delta":{"content":"a"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
      {R"({"n":1e999,"choices":[]})", false},
      {R"({"n":01,"choices":[]})", false},
      {R"({"n":1.5,"choices":[]})", false},
      {R"({"choices":[],})", false},
      {R"({"choices":[]} x)", false},
      {R"([{"choices":[]}])", false},
      {"{\"a\":\"tab\there\"}", false},
      {"{\"a\":" + deep + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto plain = plain_chunk(c.payload);
    EXPECT_EQ(plain.has_value(), c.taken);
    if (!plain) continue;
    auto parsed = json::parse(c.payload);
    // Whatever the lean reader takes must also parse, including the row with bytes that are not
    // UTF-8. Accepting something the parser refuses would make the two paths disagree.
    ASSERT_TRUE(parsed);
    const Json& choices = json::member(*parsed, "choices");
    // The flag is true only when the first element of a choices list is an object. An empty list,
    // [3], or choices given as an object are taken, but with the flag false and no texts to
    // compare.
    bool choice = choices.is_array() && !choices.empty() && choices.front().is_object();
    ASSERT_EQ(plain->choice, choice);
    if (!choice) continue;
    const Json& delta = json::member(choices.front(), "delta");
    EXPECT_EQ(plain->finish_reason.text, text_of(choices.front(), "finish_reason"));
    EXPECT_EQ(plain->reasoning_content.text, text_of(delta, "reasoning_content"));
    EXPECT_EQ(plain->reasoning.text, text_of(delta, "reasoning"));
    EXPECT_EQ(plain->content.text, text_of(delta, "content"));
  }
}

TEST(RequestUsage, CountsAndTheirFallbacks) {
  struct Case {
    const char* usage;
    uint64_t input, read, write, output, context, total;
  } cases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":80,"cache_write_tokens":30}})", 0, 80, 30, 5, 100, 105},
      {R"({"prompt_tokens":100,"completion_tokens":5,"prompt_cache_hit_tokens":60,"cached_tokens":1})", 40, 60, 0, 5, 100, 105},
      {R"({"prompt_tokens":100,"cached_tokens":7})", 93, 7, 0, 0, 100, 100},
      {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":-1},"prompt_cache_hit_tokens":2.5,"cached_tokens":3})", 97, 3, 0, 0, 100, 100},
      {R"({"prompt_tokens":"100","completion_tokens":-4})", 0, 0, 0, 0, 0, 0},
      {R"({})", 0, 0, 0, 0, 0, 0},
      {R"({"prompt_tokens":18446744073709551615,"completion_tokens":9})", 18446744073709551615u, 0, 0, 9,
       18446744073709551615u, 18446744073709551615u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    std::vector<Json> events;
    // The total is only returned; the event carries the context and the separate counts but not
    // the sum. Exactly one event is emitted, even for an empty usage object.
    uint64_t total = emit_usage(*json::parse(c.usage), [&](const Json& e) { events.push_back(e); },
                                {.uuid = [] { return std::string("11111111-2222-4333-8444-555555555555"); }});
    EXPECT_EQ(total, c.total);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Json({{"cacheRead", c.read}, {"cacheWrite", c.write}, {"context", c.context},
                               {"id", "11111111-2222-4333-8444-555555555555"}, {"input", c.input},
                               {"output", c.output}, {"type", "api.usage"}}));
  }
}

// Formats a moment relative to now the way an HTTP date is written, in GMT. The clock's
// milliseconds are cut to whole seconds first, so the result is never later than the offset asked
// for. A negative offset gives a date in the past.
std::string http_date(int64_t seconds_from_now) {
  std::time_t t = static_cast<std::time_t>(clock::wall_ms() / 1000 + seconds_from_now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // A date in this form takes 29 characters and the terminator, well within the buffer.
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Surrounding spaces and a single leading plus are accepted; signs alone, fractions, units and
// words are not. A number one above the 64-bit maximum yields none instead of being clamped. A
// past date yields 0, which differs from none: it asks for no delay, while none means there is
// nothing usable.
TEST(RetryAfter, SecondsOrAnHttpDate) {
  struct Case {
    std::string value;
    std::optional<uint64_t> seconds;
  } cases[] = {
      {"120", 120}, {" 7 ", 7}, {"+3", 3}, {"0", 0}, {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-5", std::nullopt},
      {"1.5", std::nullopt}, {"10s", std::nullopt}, {"120 seconds", std::nullopt}, {"", std::nullopt},
      {"soon", std::nullopt}, {"++1", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0}, {http_date(-3600), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.seconds) << c.value;
  // A date ahead: its distance, give or take the second that may pass while the test runs.
  auto ahead = parse_retry_after(http_date(90));
  ASSERT_TRUE(ahead);
  // The upper bound is exact because the date was rounded down when it was built; the lower one
  // leaves two seconds for the clock to move on.
  EXPECT_GE(*ahead, 88u);
  EXPECT_LE(*ahead, 90u);
}

system::http::Response response(long status, std::string body, system::http::Headers headers = {}) {
  return {.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// The status is weighed before the message: a 400 naming the maximum context length is an
// overflow, but a 500 with similar words is retried. A message about images is final only when the
// conversation holds a picture. Unreached, 429, 500, 502 and 503 lead to a retry, while 401 and
// the plain 400 and 404 do not.
TEST(RequestOutcome, WhatEachOutcomeLeadsTo) {
  using Kind = Failure::Kind;
  // Longer than the 300 characters the message keeps of a body that is not JSON, so the cut shows.
  const std::string long_body(1000, 'x');
  struct Case {
    std::string name;
    Outcome outcome;
    // `images` says the conversation holds a picture. `quiet` says the reply is not being shown,
    // so a stream that broke after text had arrived may still be retried without text appearing
    // twice.
    bool images = false, quiet = false;
    // A final failure of this kind, or else a retry (or not) with this message and wait.
    std::optional<Kind> final;
    std::string message;
    bool retry = false;
    // None leaves the wait to wait_before, while 0 is a wait the service asked for. A Retry-After
    // of 120 is recorded here as 60.
    std::optional<uint64_t> wait;
  } cases[] = {
      {"unreached", {.kind = Outcome::Kind::Unreached, .message = "Connection refused"}, false, false, {},
       "Could not reach Fake: Connection refused", true},
      {"429 asking for 120 s is held to 60",
       {.kind = Outcome::Kind::Refused, .response = response(429, "", {{"Retry-After", "120"}})}, false, false, {},
       "The provider answered 429.", true, 60},
      {"503 with a past date", {.kind = Outcome::Kind::Refused, .response = response(503, "busy", {{"retry-after", "Sun, 06 Nov 1994 08:49:37 GMT"}})},
       false, false, {}, "busy (503).", true, 0},
      {"a retry-after with a unit is ignored", {.kind = Outcome::Kind::Refused, .response = response(503, "", {{"retry-after", "5s"}})},
       false, false, {}, "The provider answered 503.", true, std::nullopt},
      {"a retry-after that is not visible ASCII is ignored",
       {.kind = Outcome::Kind::Refused, .response = response(503, "", {{"retry-after", "5\x01"}})}, false, false, {},
       "The provider answered 503.", true, std::nullopt},
      {"401 with the service's message and the hint",
       {.kind = Outcome::Kind::Refused, .response = response(401, R"({"error":{"message":"Invalid key"}})")}, false, false, {},
       "Invalid key (401). Check the API key in Settings → API Providers.", false},
      {"500 with an empty body", {.kind = Outcome::Kind::Refused, .response = response(500, "")}, false, false, {},
       "The provider answered 500.", true},
      {"a long body that is no JSON", {.kind = Outcome::Kind::Refused, .response = response(502, long_body)}, false, false, {},
       std::string(300, 'x') + " (502).", true},
      {"413", {.kind = Outcome::Kind::Refused, .response = response(413, "")}, false, false, Kind::ContextOverflow,
       "The provider answered 413."},
      {"400 naming the maximum context length",
       {.kind = Outcome::Kind::Refused, .response = response(400, R"({"error":{"message":"This model's Maximum Context length is 8192"}})")},
       false, false, Kind::ContextOverflow, "This model's Maximum Context length is 8192 (400)."},
      {"500 naming the context is retried as a 500",
       {.kind = Outcome::Kind::Refused, .response = response(500, "maximum context length exceeded")}, false, false, {},
       "maximum context length exceeded (500).", true},
      {"422 naming images with a picture in the conversation",
       {.kind = Outcome::Kind::Refused, .response = response(422, "Image input is not supported")}, true, false, Kind::ImagesRejected,
       "Image input is not supported (422)."},
      {"415 naming multimodal input with a picture",
       {.kind = Outcome::Kind::Refused, .response = response(415, "no MULTIMODAL here")}, true, false, Kind::ImagesRejected,
       "no MULTIMODAL here (415)."},
      {"400 naming images without a picture", {.kind = Outcome::Kind::Refused, .response = response(400, "Image input is not supported")},
       false, false, {}, "Image input is not supported (400).", false},
      {"404", {.kind = Outcome::Kind::Refused, .response = response(404, "")}, false, false, {},
       "The provider answered 404. Check the base URL and the model id.", false},
      {"a stream failure before anything was shown",
       {.kind = Outcome::Kind::Broken, .message = "Fake stopped sending its reply for 180 s, so the turn was stopped"},
       false, false, {}, "Fake stopped sending its reply for 180 s, so the turn was stopped", true},
      {"a stream failure after text was shown",
       {.kind = Outcome::Kind::Broken, .message = "The reply from Fake broke off: reset", .received = true}, false, false, {},
       "The reply from Fake broke off: reset", false},
      {"a stream failure during a quiet request",
       {.kind = Outcome::Kind::Broken, .message = "The reply from Fake broke off: reset", .received = true}, false, true, {},
       "The reply from Fake broke off: reset", true},
      {"an error chunk naming context_length_exceeded after text",
       {.kind = Outcome::Kind::Broken, .message = "context_length_exceeded", .received = true}, false, false, Kind::ContextOverflow,
       "context_length_exceeded"},
      {"an empty reply", {.kind = Outcome::Kind::Complete, .reply = {.text = " \n "}}, false, false, {}, "Fake sent an empty reply", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = judge(c.outcome, "Fake", c.images, c.quiet);
    if (c.final) {
      // The result is optional, and inside it is either a reply or a failure. Both levels are
      // asserted before error() is read, since reading it from a missing result or from a reply
      // would be undefined.
      ASSERT_TRUE(v.result);
      ASSERT_FALSE(v.result->has_value());
      EXPECT_EQ(v.result->error().kind, *c.final);
      EXPECT_EQ(v.result->error().message, c.message);
      continue;
    }
    // A verdict not to retry also has no result here; it carries only the message and retry set to
    // false.
    ASSERT_FALSE(v.result);
    EXPECT_EQ(v.message, c.message);
    EXPECT_EQ(v.retry, c.retry);
    EXPECT_EQ(v.wait, c.wait);
  }
  // Only reasoning, or only a call, is an answer.
  for (Reply reply : {Reply{.reasoning = "r"}, Reply{.calls = {{"id", "n", "{}"}}}, Reply{.text = "a"}}) {
    Verdict v = judge({.kind = Outcome::Kind::Complete, .reply = reply}, "Fake", false, false);
    ASSERT_TRUE(v.result && v.result->has_value());
  }
}

// The base wait is 2000 ms doubled per earlier attempt and capped at 30000: attempt 4 gives 16000,
// and attempt 5 would give 32000 but is held to 30000. The all-zero UUID adds no jitter, which
// leaves the base visible.
TEST(RequestOutcome, WaitsDoubleToThirtySecondsPlusUnderOne) {
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  const std::string top = "ffffffff-ffff-4fff-bfff-ffffffffffff";  // 2^128 - 1 less the fixed bits
  Verdict doubling{.retry = true};
  std::vector<int64_t> waits;
  for (int attempt = 1; attempt <= 6; ++attempt) waits.push_back(wait_before(doubling, attempt, zero).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{2000 + 0, 4000, 8000, 16000, 30000, 30000}));
  // The jitter is the UUID as a 128-bit number, modulo 1000.
  EXPECT_EQ(wait_before(doubling, 1, "00000000-0000-0000-0000-0000000003e7").count(), 2999);
  // 0x3e7 is 999 and is added whole; 0x3e8 is 1000 and wraps to 0, so the jitter stays below one
  // second.
  EXPECT_EQ(wait_before(doubling, 1, "00000000-0000-0000-0000-0000000003e8").count(), 2000);
  // This value does not fit in 64 bits, so the check is on the range of the remainder and not on
  // an exact number.
  int64_t jitter = wait_before(doubling, 1, top).count() - 2000;
  EXPECT_GE(jitter, 0);
  EXPECT_LT(jitter, 1000);
  // A wait given by the service is in seconds and replaces the doubling, which would have been
  // 8000 ms at attempt 3.
  EXPECT_EQ(wait_before({.retry = true, .wait = 60}, 3, zero).count(), 60000);
  // A wait of 0 still counts as given, so only the jitter remains: 0x7b is 123 ms.
  EXPECT_EQ(wait_before({.retry = true, .wait = 0}, 3, "00000000-0000-0000-0000-00000000007b").count(), 123);
}

}  // namespace
}  // namespace quorbelin::harness::agent::request
