// Model requests against the fake model service over loopback: what goes out on the wire, how the
// streamed reply is read on its own thread, and what each failure leads to.
#include "harness/agent/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "fake/model_service.h"
#include "harness/agent/request_stream_cases.h"

namespace quorbelin::harness::agent::request {
namespace {

using namespace std::chrono_literals;
namespace fake = fake_model;

// Linux lists one directory entry per thread of the process here, so counting the entries counts
// the threads.
size_t threads_now() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (by polling, bounded) until the process is back to `count` threads: a reader thread given
// up on must end with its connection.
bool threads_back_to(size_t count) {
  // Fewer threads than `count` also pass; only a surplus that lasts ten seconds gives false.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (threads_now() > count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One request through `send`, with its events and the sleeps it asked for (not slept).
struct Sent {
  std::vector<Json> events;
  std::vector<std::chrono::milliseconds> sleeps;
  // Starts as a failure because a default `std::expected` would hold an empty reply and look like
  // success.
  std::expected<Reply, Failure> result = std::unexpected(Failure{});

  // Picks events by their "type" and keeps the order in which they were written.
  std::vector<Json> of_type(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
};

// What a test may vary about a request; the defaults make one short user message, no tools and the
// same silence limit as `Waits`.
struct Options {
  std::vector<Json> history = {{{"content", "hello"}, {"role", "user"}}};
  std::optional<Json> tools;
  bool quiet = false;
  std::chrono::milliseconds silence = 180s;
  bool real_sleep = false;
};

// Puts a test's choices into `Waits` and collects what `send` reports. The system prompt is fixed,
// so it is the first message in each body sent, and history message i arrives as messages[i + 1].
Sent run(const Connection& connection, const Options& options = {}) {
  Sent out;
  Waits waits{.silence = options.silence};
  // The recording function returns at once, so retry tests take no real time. With `real_sleep`
  // the member stays unset, and `send` falls back to the engine's clock.
  if (!options.real_sleep) waits.sleep = [&](std::chrono::milliseconds ms) { out.sleeps.push_back(ms); };
  out.result = send(connection, "Be brief.", options.history, options.tools, std::nullopt, options.quiet,
                    [&](const Json& e) { out.events.push_back(e); }, waits);
  return out;
}

// Members not named here keep their defaults: no API key, no extra headers, no effort, and
// pictures allowed.
Connection to(const fake::Service& service, std::string path = "/v1") {
  return {.base_url = service.url() + path, .model = "fake-model", .provider = "Fake", .session_id = "sess-1"};
}

TEST(RequestSend, ATextReplyWithUsage) {
  fake::Service service;
  fake::Reply reply = fake::Reply::say({"Hel", "lo"});
  reply.thinking = {"hm"};
  reply.usage = {.input = 10, .output = 3, .cache_read = 4};
  service.push(fake::Api::Chat, reply);
  Sent r = run(to(service));
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(r.result->text, "Hello");
  EXPECT_EQ(r.result->reasoning, "hm");
  EXPECT_TRUE(r.result->reasoning_content);
  // 10 input, 4 read from the cache and 3 output make 17: tokens read from the cache are part of
  // the prompt, although the event below reports them apart from "input".
  EXPECT_EQ(r.result->tokens, 17u);
  // Reasoning comes before the text, each delta is an event of its own, and the usage event closes
  // the reply.
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[0], Json({{"delta", "hm"}, {"type", "api.reasoning"}}));
  EXPECT_EQ(r.events[1], Json({{"delta", "Hel"}, {"type", "api.text"}}));
  EXPECT_EQ(r.events[2], Json({{"delta", "lo"}, {"type", "api.text"}}));
  EXPECT_EQ(r.events[3]["type"], "api.usage");
  EXPECT_EQ(r.events[3]["cacheRead"], 4);
  EXPECT_EQ(r.events[3]["input"], 10);
  EXPECT_TRUE(r.sleeps.empty());
}

TEST(RequestSend, ToolCallsComeBackWhole) {
  fake::Service service;
  service.push(fake::Api::Chat, fake::Reply::call({"call_7", "read_file", {{"path", "a"}}}));
  Sent r = run(to(service));
  ASSERT_TRUE(r.result) << r.result.error().message;
  ASSERT_EQ(r.result->calls.size(), 1u);
  EXPECT_EQ(r.result->calls[0].id, "call_7");
  EXPECT_EQ(r.result->calls[0].name, "read_file");
  // Compared as parsed JSON, since `arguments` is text and its spacing does not matter here.
  EXPECT_EQ(json::parse(r.result->calls[0].arguments).value(), Json({{"path", "a"}}));
}

TEST(RequestSend, WhatGoesOnTheWire) {
  fake::Service service;
  service.push(fake::Api::Chat, fake::Reply::say({"ok"}));
  // The extra slashes check that the path is joined with exactly one.
  Connection c = to(service, "/v1///");
  c.api_key = "sk-test";
  c.effort = "low";
  // "Content-Type" repeats a header the request sets itself, to show that the person's value is
  // added and does not replace it.
  c.headers = {{"X-Title", "Quorbelin"}, {"Content-Type", "text/plain"}};
  Options o;
  o.tools = Json::array({{{"function", {{"name", "a"}}}, {"type", "function"}}});
  Sent r = run(c, o);
  ASSERT_TRUE(r.result) << r.result.error().message;
  auto request = service.wait_for(1, 10s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/v1/chat/completions");
  EXPECT_EQ(request->header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(request->header("X-Title"), "Quorbelin");
  // The base URL names neither service that gets special members, so the session id goes out
  // neither as a header nor, further down, as "prompt_cache_key".
  EXPECT_FALSE(request->header("x-session-id"));
  // The person's Content-Type goes out beside the fixed one, after it.
  std::vector<std::string> types;
  for (const auto& [name, value] : request->headers)
    if (name == "Content-Type") types.push_back(value);
  EXPECT_EQ(types, (std::vector<std::string>{"application/json", "text/plain"}));
  EXPECT_EQ(request->body["model"], "fake-model");
  EXPECT_EQ(request->body["reasoning_effort"], "low");
  EXPECT_EQ(request->body["tools"], *o.tools);
  EXPECT_FALSE(request->body.contains("prompt_cache_key"));

  // Without a key there is no Authorization header at all.
  service.push(fake::Api::Chat, fake::Reply::say({"ok"}));
  ASSERT_TRUE(run(to(service)).result);
  auto second = service.wait_for(2, 10s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->header("Authorization"));
}

TEST(RequestSend, PicturesStayInTheHistoryButAreNotSentToAModelWithoutSight) {
  fake::Service service;
  service.push(fake::Api::Chat, fake::Reply::say({"ok"}));
  Connection c = to(service);
  c.images_ok = false;
  Options o;
  o.history = {{{"content", Json::array({{{"text", "look"}, {"type", "text"}},
                                         {{"image_url", {{"url", "data:image/png;base64,AA=="}}}, {"type", "image_url"}}})},
                {"role", "user"}}};
  // A copy taken before the run, to prove that leaving the picture out changes only what is sent.
  const Json kept = o.history[0];
  Sent r = run(c, o);
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(o.history[0], kept);
  auto request = service.wait_for(1, 10s);
  ASSERT_TRUE(request);
  // Index 1, because the system message is at 0. The parts array arrives as one string: the text,
  // a blank line, then the note that takes the picture's place and names the provider.
  EXPECT_EQ(request->body["messages"][1]["content"],
            "look\n\n(The user attached an image, which Fake cannot read, so it was left out. Tell the user.)");
}

TEST(RequestSend, ServerErrorsAreRetriedFiveTimesWithDoublingWaits) {
  fake::Service service;
  // Six failures use up the whole request: the first attempt and five retries.
  for (int i = 0; i < 6; ++i) service.push(fake::Api::Chat, fake::Reply::error(503, "Overloaded"));
  Sent r = run(to(service));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind, Failure::Kind::Other);
  EXPECT_THAT(r.result.error().message, testing::HasSubstr("Overloaded"));
  auto retries = r.of_type("api.retry");
  ASSERT_EQ(retries.size(), 5u);
  // The base waits double from 2 s, but the fifth is held to 30 s where doubling would give 32.
  const int64_t seconds[] = {2, 4, 8, 16, 30};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(retries[i]["attempt"], i + 1);
    EXPECT_EQ(retries[i]["max"], 5);
    EXPECT_EQ(retries[i]["reason"], r.result.error().message);
    // Must hold before the indexing below, because a shorter vector would be read past its end.
    ASSERT_EQ(r.sleeps.size(), 5u);
    // A random part of less than a second is added to each base wait, so the first one falls
    // between 2000 and 2999 ms.
    EXPECT_GE(r.sleeps[i].count(), seconds[i] * 1000);
    EXPECT_LT(r.sleeps[i].count(), seconds[i] * 1000 + 1000);
  }
  EXPECT_EQ(service.requests().size(), 6u);
}

// The service asks for 120 s, and the wait recorded is 60 s plus the random part, which is added
// after the limit.
TEST(RequestSend, TheServicesRetryAfterIsHeldToAMinute) {
  fake::Service service;
  service.push(fake::Api::Chat, fake::Reply::error(429, "Slow down", 120));
  service.push(fake::Api::Chat, fake::Reply::say({"ok"}));
  Sent r = run(to(service));
  ASSERT_TRUE(r.result) << r.result.error().message;
  ASSERT_EQ(r.sleeps.size(), 1u);
  EXPECT_GE(r.sleeps[0].count(), 60000);
  EXPECT_LT(r.sleeps[0].count(), 61000);
}

// The one test that sleeps through the real clock, proving that an unset `sleep` does wait. One
// second plus the random part stays under two; the limit of ten leaves room for a slow machine.
TEST(RequestSend, ARealRetryAfterOfOneSecond) {
  fake::Service service;
  service.push(fake::Api::Chat, fake::Reply::error(429, "Slow down", 1));
  service.push(fake::Api::Chat, fake::Reply::say({"ok"}));
  Options o;
  o.real_sleep = true;
  auto start = std::chrono::steady_clock::now();
  Sent r = run(to(service), o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(r.result->text, "ok");
  EXPECT_EQ(r.of_type("api.retry").size(), 1u);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
}

// Each row gives a refusal that another attempt could not mend. The kind follows from the status
// (413), from the words of the message (context length), or from the words together with the
// history: the same image message is `ImagesRejected` only if a picture was sent, since otherwise
// removing pictures would not help. The 401 row also shows the hint added to the service's own
// words.
TEST(RequestSend, RefusalsThatEndTheRequestAtOnce) {
  fake::Service service;
  struct Case {
    fake::Reply reply;
    bool picture;
    Failure::Kind kind;
    std::string message;
  } cases[] = {
      {fake::Reply::error(401, "Invalid key"), false, Failure::Kind::Other,
       "Invalid key (401). Check the API key in Settings → API Providers."},
      {fake::Reply::error(413, "Request too large"), false, Failure::Kind::ContextOverflow, "Request too large (413)."},
      {fake::Reply::error(400, "This model's maximum context length is 8192 tokens"), false, Failure::Kind::ContextOverflow,
       "This model's maximum context length is 8192 tokens (400)."},
      {fake::Reply::error(400, "Image input is not supported"), true, Failure::Kind::ImagesRejected,
       "Image input is not supported (400)."},
      {fake::Reply::error(400, "Image input is not supported"), false, Failure::Kind::Other,
       "Image input is not supported (400)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The service is shared by all rows, so the requests are counted from here; exactly one more
    // means no second attempt.
    size_t before = service.requests().size();
    service.push(fake::Api::Chat, c.reply);
    Options o;
    if (c.picture)
      o.history = {{{"content", Json::array({{{"image_url", {{"url", "data:image/png;base64,AA=="}}}, {"type", "image_url"}}})},
                    {"role", "user"}}};
    Sent r = run(to(service), o);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind, c.kind);
    EXPECT_EQ(r.result.error().message, c.message);
    EXPECT_TRUE(r.of_type("api.retry").empty());
    EXPECT_EQ(service.requests().size(), before + 1);
  }
}

// A reply that ends well but holds nothing is treated as a failed attempt and retried like a
// server error, until the sixth one becomes the result.
TEST(RequestSend, SixEmptyRepliesFail) {
  fake::Service service;
  for (int i = 0; i < 6; ++i) service.push(fake::Api::Chat, fake::Reply::say({}));
  Sent r = run(to(service));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind, Failure::Kind::Other);
  EXPECT_EQ(r.result.error().message, "Fake sent an empty reply");
  auto retries = r.of_type("api.retry");
  ASSERT_EQ(retries.size(), 5u);
  for (const auto& e : retries) EXPECT_EQ(e["reason"], "Fake sent an empty reply");
  EXPECT_EQ(service.requests().size(), 6u);
}

// A header value with a line break and a URL with an unclosed bracket fail before anything is
// sent. Trying again would fail the same way, so there is no retry event and no sleep, unlike the
// closed port in the next test, whose message starts with the same words.
TEST(RequestSend, ARequestThatCannotBeBuiltIsTriedOnce) {
  fake::Service service;
  Connection bad_header = to(service);
  bad_header.headers = {{"X-Note", "a\r\nInjected: yes"}};
  Connection bad_url = to(service);
  bad_url.base_url = "http://[::1";
  for (const Connection& c : {bad_header, bad_url}) {
    Sent r = run(c);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind, Failure::Kind::Other);
    EXPECT_THAT(r.result.error().message, testing::StartsWith("Could not reach Fake: "));
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(r.sleeps.empty());
  }
  // Both connections point at this service or at nothing, so an empty list shows that neither
  // request left the client.
  EXPECT_TRUE(service.requests().empty());
}

TEST(RequestSend, AClosedPortIsRetried) {
  int port;
  {
    // The service is destroyed at the end of this block and only its port number is kept, so the
    // connection below should find nobody listening.
    fake::Service gone;
    port = gone.port();
  }
  Connection c{.base_url = "http://127.0.0.1:" + std::to_string(port), .provider = "Fake"};
  Sent r = run(c);
  ASSERT_FALSE(r.result);
  EXPECT_THAT(r.result.error().message, testing::StartsWith("Could not reach Fake: "));
  // An unreachable service may come back, so this failure gets all five retries.
  EXPECT_EQ(r.of_type("api.retry").size(), 5u);
}

// Once text has gone to the application it cannot be taken back, and a new attempt would show it
// twice. So a break after the first delta ends the request, while the same break before any text
// could be retried.
TEST(RequestSend, AStreamThatBreaksAfterShownTextIsNotRetried) {
  fake::Service service;
  fake::Reply cut = fake::Reply::say({"partial", "more", "more"});
  cut.cut_after = 3;
  service.push(fake::Api::Chat, cut);
  Sent r = run(to(service));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind, Failure::Kind::Other);
  EXPECT_THAT(r.result.error().message, testing::StartsWith("The reply from Fake broke off: "));
  EXPECT_TRUE(r.of_type("api.retry").empty());
}

// Runs the shared table of stream bodies through a real connection, so that reading lines on a
// separate thread must give the same result as the table expects.
TEST(RequestSend, TheStreamTableOverLoopback) {
  for (const auto& c : cases::stream_cases()) {
    SCOPED_TRACE(c.name);
    fake::Service service;
    // Every attempt gets the same reply, so a failure that is retried fails the same way at last.
    service.rule({}, fake::Reply::raw(200, c.body));
    Options o;
    // A quiet case still has its text in the reply; only the delta events are held back.
    o.quiet = c.quiet;
    Sent r = run(to(service), o);
    // A failing row checks the message alone; its retries are not counted here.
    if (c.failure) {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().message, *c.failure);
      continue;
    }
    ASSERT_TRUE(r.result) << r.result.error().message;
    EXPECT_EQ(r.result->text, c.text);
    EXPECT_EQ(r.result->reasoning, c.reasoning);
    EXPECT_EQ(r.result->reasoning_content, c.reasoning_content);
    EXPECT_EQ(r.result->truncated, c.truncated);
    EXPECT_EQ(r.result->tokens, c.tokens);
    ASSERT_EQ(r.result->calls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(r.result->calls[i].name, c.calls[i].first);
      EXPECT_EQ(r.result->calls[i].arguments, c.calls[i].second);
      // The pattern stands for an id made up by the request when the stream brought none: "call_"
      // and the 32 hex digits of a UUID without dashes. Other ids must come through unchanged.
      if (c.ids[i] == "call_*")
        EXPECT_THAT(r.result->calls[i].id, testing::MatchesRegex("call_[0-9a-f]{32}"));
      else
        EXPECT_EQ(r.result->calls[i].id, c.ids[i]);
    }
    // Flattens the delta events to strings such as "text:Hel", so that one comparison covers kind,
    // content and order.
    std::vector<std::string> shown;
    for (const auto& e : r.events)
      if (e["type"] == "api.text" || e["type"] == "api.reasoning")
        shown.push_back((e["type"] == "api.text" ? "text:" : "reasoning:") + e["delta"].get<std::string>());
    EXPECT_EQ(shown, c.shown);
    // A row with tokens expects exactly one usage event; a row with 0 expects none.
    EXPECT_EQ(r.of_type("api.usage").size(), c.tokens ? 1u : 0u);
    EXPECT_TRUE(r.of_type("api.retry").empty());
  }
}

// Each row shows which extras a host and model bring. The second finds the host despite its
// capitals, but the capital in the model's prefix costs it the marks; the last has the right
// prefix without the host and gets nothing.
TEST(RequestSend, TheServicesOwnMembersAndMarks) {
  const Json mark = {{"type", "ephemeral"}};
  const Json tools = Json::array({{{"function", {{"name", "a"}}}, {"type", "function"}}});
  struct Case {
    std::string path, model;
    bool session_header, marks, cache_key;
  } cases[] = {
      // The service is told by its host name anywhere in the base URL, so a loopback path shows it.
      {"/openrouter.ai/api/v1", "anthropic/claude-x", true, true, false},
      {"/OpenRouter.AI/api/v1", "Anthropic/claude-x", true, false, false},
      {"/openrouter.ai/api/v1", "google/gemini", true, false, false},
      {"/api.openai.com/v1", "gpt-5", false, false, true},
      {"/v1", "anthropic/claude-x", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.model);
    fake::Service service;
    service.rule({}, fake::Reply::say({"ok"}));
    Connection conn = to(service, c.path);
    conn.model = c.model;
    Options o;
    o.tools = tools;
    // The last message is empty on purpose: it cannot carry the mark, which therefore goes to the
    // assistant's "said" before it.
    o.history = {{{"content", "first"}, {"role", "user"}}, {{"content", "said"}, {"role", "assistant"}},
                 {{"content", ""}, {"role", "user"}}};
    // The reply does not matter here; the checks read only the request the service received.
    run(conn, o);
    auto request = service.wait_for(1, 10s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path(), c.path + "/chat/completions");
    // Asks for all values of the header, so a session id sent twice would fail as well.
    EXPECT_EQ(request->header_values("x-session-id"), c.session_header ? std::vector<std::string>{"sess-1"} : std::vector<std::string>{});
    EXPECT_EQ(request->body.contains("prompt_cache_key"), c.cache_key);
    if (c.cache_key) {
      EXPECT_EQ(request->body["prompt_cache_key"], "sess-1");
    }
    const Json& messages = request->body["messages"];
    if (c.marks) {
      EXPECT_EQ(messages[0]["content"][0]["cache_control"], mark);
      // A plain string becomes a one-part array, because the mark needs an object to sit on. Index
      // 2 is the second history message, after the system message and "first".
      EXPECT_EQ(messages[2]["content"], Json::array({{{"cache_control", mark}, {"text", "said"}, {"type", "text"}}}));
      EXPECT_EQ(messages[3], o.history[2]);
      EXPECT_EQ(request->body["tools"][0]["cache_control"], mark);
    } else {
      // Without marks the system prompt stays a plain string, and history and tools arrive exactly
      // as given.
      EXPECT_EQ(messages[0], Json({{"content", "Be brief."}, {"role", "system"}}));
      EXPECT_EQ(messages[2], o.history[1]);
      EXPECT_EQ(request->body["tools"], tools);
    }
  }
}

TEST(RequestSend, HeadersGoOutInOrder) {
  fake::Service service;
  service.push(fake::Api::Chat, fake::Reply::say({"ok"}));
  Connection c = to(service, "/openrouter.ai/v1");
  c.api_key = "sk-1";
  c.headers = {{"X-Title", "Q"}, {"Content-Type", "text/plain"}, {"HTTP-Referer", "r"}};
  run(c);
  auto request = service.wait_for(1, 10s);
  ASSERT_TRUE(request);
  std::vector<std::string> ours;
  // Leaves out headers that come from the HTTP client, so the comparison covers just those built
  // for the request, duplicates included.
  for (const auto& [name, value] : request->headers)
    if (name != "Host" && name != "Accept" && name != "Content-Length" && name != "Expect") ours.push_back(name + ": " + value);
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/json", "Authorization: Bearer sk-1",
                                            "x-session-id: sess-1", "X-Title: Q", "Content-Type: text/plain",
                                            "HTTP-Referer: r"}));
}

// What decides between a retry and a failure is whether text was shown, not whether it arrived: in
// the quiet row "Hi" was received but never written as an event, so the attempt can be repeated.
TEST(RequestSend, SilenceEndsTheAttemptAndLeavesNoThreadBehind) {
  struct Case {
    std::string name;
    std::vector<fake::Line> lines;
    bool quiet;
    bool retried;  // else the request fails with the silence message
  } cases[] = {
      {"before any text", {fake::stall(30s), "data: " + fake::chat::text("late")}, false, true},
      {"after shown text", {"data: " + fake::chat::text("Hi"), fake::stall(30s)}, false, false},
      {"after text while quiet", {"data: " + fake::chat::text("Hi"), fake::stall(30s)}, true, true},
  };
  // The message counts whole seconds, and the 300 ms limit used below comes out as 0.
  const std::string silence = "Fake stopped sending its reply for 0 s, so the turn was stopped";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Service service;
    // One request first, so that the service's own threads are all up before counting.
    service.push(fake::Api::Chat, fake::Reply::say({"warm"}));
    ASSERT_TRUE(run(to(service)).result);
    // The count to return to. The stall lasts 30 s but the check waits only 10 s, so a reader that
    // stayed until the service finished would be caught.
    size_t before = threads_now();
    service.push(fake::Api::Chat, fake::Reply::lines(c.lines));
    // Taken only by a second attempt; in the row that fails at once it stays in the queue, which
    // ends with this row's own service.
    service.push(fake::Api::Chat, fake::Reply::say({"ok"}));
    Options o;
    o.silence = 300ms;
    o.quiet = c.quiet;
    Sent r = run(to(service), o);
    if (c.retried) {
      ASSERT_TRUE(r.result) << r.result.error().message;
      EXPECT_EQ(r.result->text, "ok");
      auto retries = r.of_type("api.retry");
      ASSERT_EQ(retries.size(), 1u);
      EXPECT_EQ(retries[0]["reason"], silence);
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().kind, Failure::Kind::Other);
      EXPECT_EQ(r.result.error().message, silence);
      EXPECT_TRUE(r.of_type("api.retry").empty());
    }
    // The reader given up on ends with its connection, though the service still holds it open.
    EXPECT_TRUE(threads_back_to(before)) << threads_now() << " threads, " << before << " before";
  }
}

TEST(RequestSend, RetryAfterDatesAndAnErrorChunkNamingTheContext) {
  {
    fake::Service service;
    // A date one hour ago asks for no wait at all, so only the random part is left.
    service.push(fake::Api::Chat, fake::Reply::error(503, "busy", std::chrono::system_clock::now() - 1h));
    // A fraction is neither whole seconds nor a date. The value is ignored and the second retry
    // takes its usual 4 s.
    service.push(fake::Api::Chat, fake::Reply::error(503, "busy", "1.5"));
    // With an empty body there is no message to quote, so the reason is a general sentence with
    // the status.
    service.push(fake::Api::Chat, fake::Reply::raw(500, ""));
    service.push(fake::Api::Chat, fake::Reply::say({"ok"}));
    Sent r = run(to(service));
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_EQ(r.sleeps.size(), 3u);
    EXPECT_LT(r.sleeps[0].count(), 1000);  // a past date: only the random part
    EXPECT_GE(r.sleeps[1].count(), 4000);  // a fraction is no wait of the service's: the doubling one
    EXPECT_LT(r.sleeps[1].count(), 5000);
    auto retries = r.of_type("api.retry");
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_EQ(retries[2]["reason"], "The provider answered 500.");
  }
  {
    fake::Service service;
    // An error sent inside a stream that began with 200, after text was already shown. It is still
    // recognised as `ContextOverflow`, so the caller can shrink the conversation and ask again.
    service.push(fake::Api::Chat, fake::Reply::lines({"data: " + fake::chat::text("Partial"),
                                                      "data: " + fake::chat::error("context_length_exceeded: too many tokens", 400)}));
    Sent r = run(to(service));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind, Failure::Kind::ContextOverflow);
    EXPECT_THAT(r.result.error().message, testing::HasSubstr("context_length_exceeded"));
  }
}

}  // namespace
}  // namespace quorbelin::harness::agent::request
