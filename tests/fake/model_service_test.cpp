// The fake model service, asked with libcurl as an agent program's HTTP client would: both forms of
// each API, error replies, cut and slow streams, scripted lines, stalls and raw bodies to the byte,
// rules, recording, and the script-file executable.
#include "fake/model_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::fake_model {
namespace {

using namespace std::chrono_literals;
namespace process = system::process;

// What came of one request. The status stays 0 when no response arrived, and a repeated header
// keeps just its last value.
struct Http {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A libcurl write callback must return the number of bytes it was given; any other number makes
// libcurl fail the transfer. Data can come in several calls, so it is appended.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl calls this once for each complete header line, including the status line and the empty
// line that ends the head. Those two have no colon and are passed over. "Retry-After: 7\r\n" is
// stored as "retry-after" with the value "7".
size_t collect_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // For a header without a value, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // line end is erased as well and the value is empty.
    value.erase(value.find_last_not_of("\r\n ") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

// Sends one request with any method and waits for the whole answer. A null body is sent as no
// bytes at all, not as the text "null". `text` has to live until the transfer is over, because
// CURLOPT_POSTFIELDS keeps the pointer and makes no copy.
Http post(const std::string& url, const Json& body, const char* method = "POST") {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "X-Api-Key: test-key");
  std::string text = body.is_null() ? std::string() : json::write(body);
  Http http;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // This changes only the method word. Setting POSTFIELDS is what makes libcurl send a body, which
  // is why the GET case below goes without it.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  if (std::string_view(method) != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Tests call this from several threads at once, and libcurl must then not use signals for its
  // timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &http.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &http.headers);
  http.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return http;
}

// The query on the Messages path makes these tests also show that the API is found from the path
// alone.
std::string path_of(Api api) {
  switch (api) {
    case Api::Messages: return "/v1/messages?beta=true";
    case Api::Responses: return "/v1/responses";
    case Api::Chat: return "/v1/chat/completions";
  }
  return "";
}

// `extra` is merged over the base body, so its keys are added to `model` and `stream` or replace
// them. A value that is not an object, such as null, is left out.
Http ask(const Service& service, Api api, bool stream, Json extra = Json::object()) {
  Json body{{"model", "m1"}, {"stream", stream}};
  if (extra.is_object()) body.update(extra);
  return post(service.url() + path_of(api), body);
}

// The server-sent events of a stream, in order.
std::vector<Event> events_of(std::string_view text) {
  std::vector<Event> events;
  size_t start = 0;
  while (start < text.size()) {
    // Only a frame closed by an empty line counts. After a cut, half a frame at the end is dropped
    // instead of being read as an event.
    size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) break;
    Event event;
    std::string_view frame = text.substr(start, end - start);
    // The `<=` and the `min` take care of the last line, which has no line feed. For the frame
    // "data: a" of 7 characters, `eol` is 7, `pos` becomes 8 and the loop ends.
    for (size_t pos = 0; pos <= frame.size();) {
      size_t eol = std::min(frame.find('\n', pos), frame.size());
      std::string_view line = frame.substr(pos, eol - pos);
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) event.data = line.substr(6);
      pos = eol + 1;
    }
    events.push_back(event);
    start = end + 2;
  }
  return events;
}

// What a client makes of a reply, whichever form it came in.
struct Seen {
  // `stop` keeps the API's own word, so it can be compared between two forms of one API's reply
  // but not between APIs.
  std::string text, thinking, stop;
  std::vector<std::tuple<std::string, std::string, Json>> calls;  // id, name, arguments
  int64_t input = 0, output = 0;
  // Lets a test compare the streamed and the whole form of a reply in one step.
  bool operator==(const Seen&) const = default;
};

std::string str(const Json& value) { return value.get<std::string>(); }

// Data that is not JSON becomes null, so the checks on its fields fail where they are made.
Json data_of(const Event& event) { return json::parse(event.data).value_or(Json()); }

// Puts a reply together from its events as a client of the given API would. Text and thinking are
// joined piece by piece. Tool arguments are gathered as text in `args`, by index, because a single
// piece need not be valid JSON; they are parsed after the last event.
Seen read_stream(Api api, const std::vector<Event>& events) {
  Seen seen;
  std::map<int64_t, std::string> args;
  auto add_call = [&](int64_t index, std::string id, std::string name) {
    seen.calls.emplace_back(std::move(id), std::move(name), Json());
    // Makes an entry even if no arguments follow, so that `args` and `seen.calls` have the same
    // length and can be paired at the end.
    args[index];
  };
  for (const auto& event : events) {
    // The closing [DONE] is not JSON and has to be passed over before the data is parsed.
    if (api == Api::Chat && event.data == "[DONE]") continue;
    Json d = data_of(event);
    if (api == Api::Messages) {
      // Messages and Responses events give their type twice, on the event line and in the data,
      // and the two must agree.
      EXPECT_EQ(d["type"], event.name);
      if (event.name == "message_start") seen.input = d["message"]["usage"]["input_tokens"];
      if (event.name == "content_block_start" && d["content_block"]["type"] == "tool_use")
        add_call(d["index"], str(d["content_block"]["id"]), str(d["content_block"]["name"]));
      if (event.name == "content_block_delta") {
        const Json& delta = d["delta"];
        if (delta["type"] == "text_delta") seen.text += delta["text"].get<std::string>();
        if (delta["type"] == "thinking_delta") seen.thinking += delta["thinking"].get<std::string>();
        if (delta["type"] == "input_json_delta") args[d["index"]] += delta["partial_json"].get<std::string>();
      }
      // Messages reports the input count in its first event and the output count only here, so the
      // usage is put together from two events.
      if (event.name == "message_delta") {
        seen.stop = str(d["delta"]["stop_reason"]);
        seen.output = d["usage"]["output_tokens"];
      }
    } else if (api == Api::Responses) {
      EXPECT_EQ(d["type"], event.name);
      if (event.name == "response.output_item.added" && d["item"]["type"] == "function_call")
        add_call(d["output_index"], str(d["item"]["call_id"]), str(d["item"]["name"]));
      if (event.name == "response.output_text.delta") seen.text += d["delta"].get<std::string>();
      if (event.name == "response.reasoning_summary_text.delta") seen.thinking += d["delta"].get<std::string>();
      if (event.name == "response.function_call_arguments.delta")
        args[d["output_index"]] += d["delta"].get<std::string>();
      if (event.name == "response.completed") {
        seen.stop = str(d["response"]["status"]);
        seen.input = d["response"]["usage"]["input_tokens"];
        seen.output = d["response"]["usage"]["output_tokens"];
      }
    } else {
      EXPECT_EQ(d["object"], "chat.completion.chunk");
      // Read before the check for empty choices: the chunk with the usage has no choices, and the
      // `continue` below would skip its counts.
      if (d.contains("usage")) {
        seen.input = d["usage"]["prompt_tokens"];
        seen.output = d["usage"]["completion_tokens"];
      }
      if (d["choices"].empty()) continue;
      const Json& choice = d["choices"][0];
      const Json& delta = choice["delta"];
      if (delta.contains("content")) seen.text += delta["content"].get<std::string>();
      if (delta.contains("reasoning_content")) seen.thinking += delta["reasoning_content"].get<std::string>();
      if (delta.contains("tool_calls"))
        for (const auto& call : delta["tool_calls"]) {
          // Only a chunk with an id opens a call. Later chunks of the same call are tied to it by
          // `index` alone and just add to its arguments.
          if (call.contains("id")) add_call(call["index"], str(call["id"]), str(call["function"]["name"]));
          args[call["index"]] += call["function"]["arguments"].get<std::string>();
        }
      if (!choice["finish_reason"].is_null()) seen.stop = str(choice["finish_reason"]);
    }
  }
  // The map runs through its indexes in rising order, which is the order of `calls` as long as the
  // calls were opened that way. The indexes may have gaps or start above 0: with text at 0, calls
  // at 1 and 2 still fill positions 0 and 1. Arguments that do not parse become "bad", so a
  // comparison shows them, and `at` throws if arguments came for a call that was never opened.
  size_t i = 0;
  for (auto& [index, text] : args) std::get<2>(seen.calls.at(i++)) = json::parse(text).value_or(Json("bad"));
  return seen;
}

// The counterpart of read_stream for an answer in one JSON body; both fill Seen alike, so that the
// results can be compared. Messages gives a call's arguments as a JSON object, while Responses and
// Chat give them as a string of JSON, which is parsed here.
Seen read_body(Api api, const Json& body) {
  Seen seen;
  if (api == Api::Messages) {
    for (const auto& block : body["content"]) {
      if (block["type"] == "text") seen.text += block["text"].get<std::string>();
      if (block["type"] == "thinking") seen.thinking += block["thinking"].get<std::string>();
      if (block["type"] == "tool_use") seen.calls.emplace_back(str(block["id"]), str(block["name"]), block["input"]);
    }
    seen.stop = str(body["stop_reason"]);
    seen.input = body["usage"]["input_tokens"];
    seen.output = body["usage"]["output_tokens"];
  } else if (api == Api::Responses) {
    for (const auto& item : body["output"]) {
      if (item["type"] == "message") seen.text += item["content"][0]["text"].get<std::string>();
      if (item["type"] == "reasoning") seen.thinking += item["summary"][0]["text"].get<std::string>();
      if (item["type"] == "function_call")
        seen.calls.emplace_back(str(item["call_id"]), str(item["name"]), json::parse(str(item["arguments"])).value());
    }
    seen.stop = str(body["status"]);
    seen.input = body["usage"]["input_tokens"];
    seen.output = body["usage"]["output_tokens"];
  } else {
    const Json& message = body["choices"][0]["message"];
    // Content that is not a string, such as null, leaves the text empty.
    if (message["content"].is_string()) seen.text = str(message["content"]);
    if (message.contains("reasoning_content")) seen.thinking = str(message["reasoning_content"]);
    if (message.contains("tool_calls"))
      for (const auto& call : message["tool_calls"])
        seen.calls.emplace_back(str(call["id"]), str(call["function"]["name"]),
                                json::parse(str(call["function"]["arguments"])).value());
    seen.stop = str(body["choices"][0]["finish_reason"]);
    seen.input = body["usage"]["prompt_tokens"];
    seen.output = body["usage"]["completion_tokens"];
  }
  return seen;
}

// A reply with every kind of part the tests compare: thinking and text in several pieces, two tool
// calls and a usage of its own. The second call has an empty id, for which the service makes one
// up. The "ö" takes two bytes in UTF-8, so a length counted in letters would spoil the body.
Reply full_reply() {
  Reply reply;
  reply.thinking = {"Let me ", "look."};
  reply.text = {"Hel", "lo ", "wörld"};
  reply.tool_calls = {{"call_7", "bash", {{"command", "ls -la"}, {"description", "List"}}},
                      {"", "read", {{"path", "a.txt"}}}};
  reply.usage = {.input = 40, .output = 9};
  return reply;
}

// Chat events have no event line, so the first 6 characters of their data stand in for the name.
// Both `{"id":` and `[DONE]` are exactly 6 characters long.
std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name.empty() ? e.data.substr(0, 6) : e.name);
  return out;
}

TEST(FakeModelService, EachApiAnswersTheSameReplyStreamedAndWhole) {
  for (Api api : kApis) {
    SCOPED_TRACE(api_name(api));
    // Each API gets a service of its own, so that made-up ids and queued replies do not carry
    // over. The reply is queued twice because one request uses up one entry.
    Service service;
    service.push(api, full_reply());
    service.push(api, full_reply());
    Http streamed = ask(service, api, true);
    Http whole = ask(service, api, false);
    ASSERT_EQ(streamed.code, CURLE_OK);
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.headers["content-type"], "text/event-stream");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers["content-type"], "application/json");

    Seen from_stream = read_stream(api, events_of(streamed.body));
    Seen from_body = read_body(api, json::parse(whole.body).value());
    EXPECT_EQ(from_stream.text, "Hello wörld");
    EXPECT_EQ(from_stream.thinking, "Let me look.");
    ASSERT_EQ(from_stream.calls.size(), 2u);
    EXPECT_EQ(std::get<0>(from_stream.calls[0]), "call_7");
    EXPECT_EQ(std::get<2>(from_stream.calls[0]), (Json{{"command", "ls -la"}, {"description", "List"}}));
    EXPECT_FALSE(std::get<0>(from_stream.calls[1]).empty());  // made up when the script gives none
    EXPECT_EQ(from_stream.input, 40);
    EXPECT_EQ(from_stream.output, 9);
    // Ids are numbered per request, so only the second call's made-up id differs.
    std::get<0>(from_stream.calls[1]) = std::get<0>(from_body.calls[1]);
    EXPECT_EQ(from_stream, from_body);
    // Each API words the end in its own way: Messages and Chat say that a tool call ended the
    // reply, while Responses only says that it was completed.
    EXPECT_EQ(from_stream.stop, (std::map<Api, std::string>{
                                    {Api::Messages, "tool_use"}, {Api::Responses, "completed"}, {Api::Chat, "tool_calls"}}
                                     .at(api)));
  }
}

// The expected names follow from the reply: its two text pieces give two text deltas, and the
// call's arguments are sent in two pieces. The eight Chat chunks are the role, the two texts,
// three for the call, the finish and the usage, with [DONE] after them.
TEST(FakeModelService, StreamsCarryEachApisEventsInOrder) {
  Reply reply = Reply::say({"a", "b"});
  reply.tool_calls = {{"t1", "Bash", {{"command", "true"}}}};
  struct Case {
    Api api;
    std::vector<std::string> names;
  } cases[] = {
      {Api::Messages,
       {"message_start", "content_block_start", "content_block_delta", "content_block_delta", "content_block_stop",
        "content_block_start", "content_block_delta", "content_block_delta", "content_block_stop", "message_delta",
        "message_stop"}},
      {Api::Responses,
       {"response.created", "response.in_progress", "response.output_item.added", "response.content_part.added",
        "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
        "response.content_part.done", "response.output_item.done", "response.output_item.added",
        "response.function_call_arguments.delta", "response.function_call_arguments.delta",
        "response.function_call_arguments.done", "response.output_item.done", "response.completed"}},
      {Api::Chat,
       {"{\"id\":", "{\"id\":", "{\"id\":", "{\"id\":", "{\"id\":", "{\"id\":", "{\"id\":", "{\"id\":", "[DONE]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(api_name(c.api));
    Service service;
    service.push(c.api, reply);
    Http http = ask(service, c.api, true);
    auto events = events_of(http.body);
    EXPECT_EQ(names(events), c.names);
    // Every frame is whole: the body is exactly the frames, each data line one JSON value.
    std::string again;
    // Writing the parsed events out again and comparing the bytes catches anything events_of would
    // pass over, such as a stray line between frames or an unfinished one at the end.
    for (const auto& e : events) again += e.frame();
    EXPECT_EQ(again, http.body);
  }
  // The usage chunk of Chat Completions comes last before [DONE], without choices.
  Service service;
  service.push(Api::Chat, reply);
  auto events = events_of(ask(service, Api::Chat, true).body);
  Json usage = data_of(events[events.size() - 2]);
  EXPECT_EQ(usage["choices"], Json::array());
  // The reply sets no usage, so 19 is the total of the default counts.
  EXPECT_EQ(usage["usage"]["total_tokens"], 19);
}

// Each case asks for a stream and must still get a JSON body with the error's status, since an
// error is answered before any stream begins. Where the case gives no message, the service's
// default text for that status is expected. The bodies are compared as text, so the order of the
// keys counts too.
TEST(FakeModelService, ErrorsCarryEachApisErrorBody) {
  struct Case {
    Api api;
    Reply reply;
    std::string body, retry_after;
  } cases[] = {
      {Api::Messages, Reply::error(429, "Slow down", 7),
       R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow down"}})", "7"},
      {Api::Messages, Reply::error(500),
       R"({"type":"error","error":{"type":"api_error","message":"The server had an error while processing your request."}})",
       ""},
      {Api::Messages, Reply::error(529),
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", ""},
      {Api::Responses, Reply::error(429, {}, 1),
       R"({"error":{"message":"Rate limit reached. Please try again later.","type":"requests","param":null,"code":"rate_limit_exceeded"}})",
       "1"},
      {Api::Chat, Reply::error(500, "Boom"),
       R"({"error":{"message":"Boom","type":"server_error","param":null,"code":null}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Service service;
    service.push(c.api, c.reply);
    Http http = ask(service, c.api, true);
    EXPECT_EQ(http.status, c.reply.status);
    EXPECT_EQ(http.body, c.body);
    EXPECT_EQ(http.headers["content-type"], "application/json");
    // A missing header is compared as an empty text, which is how a case says that it must not be
    // sent.
    EXPECT_EQ(http.headers.contains("retry-after") ? http.headers["retry-after"] : "", c.retry_after);
  }
}

TEST(FakeModelService, ACutStreamEndsEarly) {
  for (Api api : kApis) {
    SCOPED_TRACE(api_name(api));
    Service service;
    Reply reply = full_reply();
    // The cut counts pieces of the stream, whatever they carry. Each piece is one event here, so a
    // cut at 3 leaves three whole events for every API.
    reply.cut_after = 3;
    service.push(api, reply);
    Http http = ask(service, api, true);
    EXPECT_EQ(http.code, CURLE_PARTIAL_FILE);  // the chunked body never ends properly
    EXPECT_EQ(http.status, 200);
    EXPECT_EQ(events_of(http.body).size(), 3u);
  }
}

TEST(FakeModelService, ASlowStreamPausesAndEndsWhenTheServiceGoes) {
  auto service = std::make_unique<Service>();
  Reply slow = Reply::say({"a", "b"});
  slow.event_delay = 20ms;
  service->push(Api::Chat, slow);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_stream(Api::Chat, events_of(ask(*service, Api::Chat, true).body)).text, "ab");
  // The stream has six events: the role, the two texts, the finish, the usage and [DONE]. With 20
  // ms before each, the answer takes at least 120 ms. There is no upper bound, as a busy machine
  // may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms * 6);

  // A stream that would take an hour: dropping the service cuts it off and joins its threads.
  slow.event_delay = std::chrono::hours(1);
  service->push(Api::Chat, slow);
  Http cut;
  // Needs a thread of its own, because this request does not return until the service is dropped.
  std::thread client([&] { cut = ask(*service, Api::Chat, true); });
  // The second request must be recorded before the service goes. By then the client has built its
  // URL from `*service` and no longer uses it, and the reply is the one being served.
  ASSERT_TRUE(service->wait_for(2, 60s));
  service.reset();
  client.join();
  // Which error libcurl reports depends on how much of the response had arrived, so the test asks
  // only that there is one.
  EXPECT_NE(cut.code, CURLE_OK);
}

// Both services run in one process and answer at the same time, so any state shared between them
// would show up as a wrong text or a wrong number of requests.
TEST(FakeModelService, TwoServicesSideBySide) {
  Service one, two;
  EXPECT_NE(one.port(), two.port());
  one.push(Api::Chat, Reply::say({"one"}));
  two.push(Api::Chat, Reply::say({"two"}));
  std::string a, b;
  std::thread ta([&] { a = read_stream(Api::Chat, events_of(ask(one, Api::Chat, true).body)).text; });
  std::thread tb([&] { b = read_stream(Api::Chat, events_of(ask(two, Api::Chat, true).body)).text; });
  ta.join();
  tb.join();
  EXPECT_EQ(a, "one");
  EXPECT_EQ(b, "two");
  EXPECT_EQ(one.requests().size(), 1u);
  EXPECT_EQ(two.requests().size(), 1u);
}

TEST(FakeModelService, RulesPickRepliesBeforeTheQueue) {
  Service service;
  // Matches every request without tools, so the requests meant for the other rules or the queue
  // must carry a tools list to get past it.
  service.rule({.has_tools = false}, Reply::say({"A title"}));
  service.rule({.result_of = "call_1"}, Reply::say({"done"}));
  service.rule({.api = Api::Chat, .contains = "once please"}, Reply::say({"only once"}), true);
  service.push(Api::Chat, Reply::call({"call_1", "bash", {{"command", "ls"}}}));
  Json tools{{"tools", Json::array({{{"type", "function"}}})}};

  auto text_of = [&](Json extra) { return read_body(Api::Chat, json::parse(ask(service, Api::Chat, false, extra).body).value()); };
  EXPECT_EQ(text_of({}).text, "A title");  // no tools
  // With tools but neither a tool result nor the words "once please", this request matches no rule
  // and takes the queued call.
  Seen call = text_of(tools);
  ASSERT_EQ(call.calls.size(), 1u);
  // Built on `tools`, so that the title rule does not match first.
  Json with_result = tools;
  with_result["messages"] = Json::array({{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "a.txt"}}});
  EXPECT_EQ(text_of(with_result).text, "done");
  Json once = tools;
  once["messages"] = Json::array({{{"role", "user"}, {"content", "once please"}}});
  EXPECT_EQ(text_of(once).text, "only once");
  // The queue is empty and the once rule is used up: a stand-in text, marked unscripted.
  EXPECT_FALSE(text_of(once).text.empty());
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 5u);
  // The first four were answered by the title rule, the queue, the result rule and the once rule,
  // in that order. Only the fifth found nothing left.
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(requests[i].unscripted) << i;
  EXPECT_TRUE(requests[4].unscripted);
}

TEST(FakeModelService, RecordsEveryRequestInOrder) {
  Service service;
  ask(service, Api::Messages, true, {{"messages", Json::array()}});
  // This path belongs to no API. The service then answers 404 in the Chat error shape, which it
  // uses for every path that does not start with "/v1/messages".
  Http missing = post(service.url() + "/v1/nothing?x=1", Json::object());
  // No model list has been set, so this is a 404 too. The null body together with GET sends no
  // body.
  Http get = post(service.url() + "/v1/models", nullptr, "GET");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body).value()["error"]["type"], "invalid_request_error");
  EXPECT_EQ(get.status, 404);

  auto first = service.wait_for(1, 60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "POST");
  EXPECT_EQ(first->target, "/v1/messages?beta=true");
  EXPECT_EQ(first->path(), "/v1/messages");
  EXPECT_EQ(first->api, Api::Messages);
  EXPECT_EQ(first->header("x-api-key"), "test-key");
  // Header names are matched without regard to case, so both spellings find the value libcurl sent
  // as "X-Api-Key".
  EXPECT_EQ(first->header("X-API-KEY"), "test-key");
  EXPECT_TRUE(first->streamed());
  EXPECT_EQ(first->body["model"], "m1");
  auto third = service.wait_for(3, 60s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->method, "GET");
  EXPECT_EQ(third->api, std::nullopt);
  EXPECT_EQ(service.requests()[1].target, "/v1/nothing?x=1");
  // No fourth request is ever sent, so this waits out its 50 ms and returns nothing.
  EXPECT_FALSE(service.wait_for(4, 50ms));
  Json line = third->to_json();
  EXPECT_EQ(line["target"], "/v1/models");
  EXPECT_EQ(line["api"], nullptr);
}

// Needs no service, as the requests are built by hand. The first three cases hold a result in each
// API's own shape; a result given as a list of text parts is joined, so "a" and "b" give "ab". The
// last two have a text, an object or a bare list where something else belongs, and must give no
// results instead of failing.
TEST(FakeModelService, FindsToolResultsInEachApisShape) {
  struct Case {
    const char* body;
    std::vector<std::pair<std::string, std::string>> results;
  } cases[] = {
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"out"},
          {"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]}]})",
       {{"toolu_1", "out"}, {"toolu_2", "ab"}}},
      {R"({"input":[{"type":"function_call","call_id":"c1"},{"type":"function_call_output","call_id":"c1","output":"hi\n"}]})",
       {{"c1", "hi\n"}}},
      {R"({"messages":[{"role":"assistant","tool_calls":[]},{"role":"tool","tool_call_id":"call_9","content":"x"}]})",
       {{"call_9", "x"}}},
      {R"({"messages":"not a list","input":{}})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    Request request;
    request.body = json::parse(c.body).value();
    EXPECT_EQ(request.tool_results(), c.results) << c.body;
  }
}

// A streamed request watched as it goes: when the head came, and each piece of the body as it came.
class Watch {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the request at once on its own thread. The URL is built before the thread starts, and
  // the lambda owns both strings, so the transfer does not touch the service object or the
  // caller's arguments and the service can be dropped while it runs.
  Watch(const Service& service, Json body = {{"model", "m1"}, {"stream", true}})
      : thread_([this, url = service.url() + "/v1/chat/completions", text = json::write(body)] {
          CURL* curl = curl_easy_init();
          curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
          curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
          curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
          curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
          curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
          curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
          curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
          curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
          curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
          CURLcode code = curl_easy_perform(curl);
          curl_slist_free_all(headers);
          curl_easy_cleanup(curl);
          // Set after the transfer, when the callbacks are done: once `code_` has a value, `head`
          // and `pieces` no longer change and can be read without the lock.
          update([&] { code_ = code; });
        }) {}
  // The join lasts until the transfer ends, and the transfer has no time limit. The reply must
  // therefore come to an end, or the service be dropped, before the watch goes.
  ~Watch() { thread_.join(); }

  // Waits (up to a minute) until `ready` holds of the watch; false when it never did.
  bool wait(const std::function<bool(const Watch&)>& ready) {
    // `ready` runs under the mutex, so it can read the fields that the transfer thread changes. It
    // is asked again after each change.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return ready(*this); });
  }

  // Taken before the request is sent, so a time measured from here also includes connecting and is
  // never shorter than the stream's own.
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> head;
  std::vector<std::pair<Clock::time_point, std::string>> pieces;
  std::string body() const {
    std::string all;
    for (const auto& piece : pieces) all += piece.second;
    return all;
  }
  std::optional<CURLcode> code_;

 private:
  template <typename F>
  void update(F&& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    // Notified after the lock is released, so that a woken waiter can take it at once.
    changed_.notify_all();
  }
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    // The empty line that ends the head comes in a call of its own, as the two bytes CR LF. At
    // that point the status and all headers have arrived.
    if (std::string_view(data, size * count) == "\r\n")
      static_cast<Watch*>(self)->update([&] { static_cast<Watch*>(self)->head = Clock::now(); });
    return size * count;
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* watch = static_cast<Watch*>(self);
    // Each call is kept apart with its time. libcurl hands data over as it arrives, so two writes
    // with a pause between them show up as two pieces.
    watch->update([&] { watch->pieces.emplace_back(Clock::now(), std::string(data, size * count)); });
    return size * count;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Declared last because members are initialised in the order of their declaration: the thread's
  // function uses the mutex, the condition and the public fields, which must exist before it
  // starts.
  std::thread thread_;
};

// Fixes the exact text of the helpers with which the other tests write their scripted lines. Those
// tests build their expected bodies from the same helpers, so a change in a helper's output would
// show only here.
TEST(FakeModelService, ChatChunksForScriptedLinesAreTheServicesOwn) {
  const std::string head = R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1767225600,"model":"fake-model","choices":)";
  EXPECT_EQ(chat::text("Hi \"you\""),
            head + R"([{"index":0,"delta":{"content":"Hi \"you\""},"logprobs":null,"finish_reason":null}]})");
  EXPECT_EQ(chat::reasoning("Hm", "reasoning"),
            head + R"([{"index":0,"delta":{"reasoning":"Hm"},"logprobs":null,"finish_reason":null}]})");
  EXPECT_EQ(chat::tool({{"id", "c1"}, {"function", {{"name", "ba"}}}}),
            head + R"([{"index":0,"delta":{"tool_calls":[{"id":"c1","function":{"name":"ba"}}]},"logprobs":null,"finish_reason":null}]})");
  EXPECT_EQ(chat::finish("length"), head + R"([{"index":0,"delta":{},"logprobs":null,"finish_reason":"length"}]})");
  EXPECT_EQ(chat::usage(nullptr), head + R"([],"usage":null})");
  EXPECT_EQ(chat::usage({{"prompt_tokens", 100}, {"prompt_cache_hit_tokens", 80}}),
            head + R"([],"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":80}})");
  EXPECT_EQ(chat::error("This model's maximum context length is 8192 tokens."),
            R"({"error":{"message":"This model's maximum context length is 8192 tokens.","type":"server_error","param":null,"code":null}})");
  // The prompt count includes the cached tokens: 0 + 80 + 30 = 110. With 5 for the output the
  // total is 115.
  EXPECT_EQ(json::write(chat::usage_of({.input = 0, .output = 5, .cache_read = 80, .cache_write = 30})),
            R"({"prompt_tokens":110,"completion_tokens":5,"total_tokens":115,"prompt_tokens_details":{"cached_tokens":80,"cache_write_tokens":30}})");
}

// Each line goes out with its line end after it and nothing is added: no empty lines between
// events and no closing [DONE]. The lines "data: a", a stall and "data: [DONE]" give "data:
// a\ndata: [DONE]\n".
TEST(FakeModelService, ScriptedLinesGoOutByteForByte) {
  struct Case {
    Reply reply;
    std::string body;
  } cases[] = {
      // Every line shape a reader must survive, CR LF ended, without [DONE].
      {Reply::lines({"data:" + chat::reasoning("Hm", "reasoning"), ": keep-alive", "event: delta", "id: 7", "data",
                     "", "data: " + chat::tool({{"id", "c1"}, {"function", {{"name", "ba"}}}}),
                     "data: " + chat::tool({{"function", {{"name", "sh"}, {"arguments", "{\"a\":"}}}}),
                     "data: " + chat::tool({{"function", {{"arguments", "1}"}}}}), "data: " + chat::usage(nullptr)},
                    "\r\n"),
       "data:" + chat::reasoning("Hm", "reasoning") + "\r\n: keep-alive\r\nevent: delta\r\nid: 7\r\ndata\r\n\r\n" +
           "data: " + chat::tool({{"id", "c1"}, {"function", {{"name", "ba"}}}}) + "\r\n" + "data: " +
           chat::tool({{"function", {{"name", "sh"}, {"arguments", "{\"a\":"}}}}) + "\r\n" + "data: " +
           chat::tool({{"function", {{"arguments", "1}"}}}}) + "\r\n" + "data: " + chat::usage(nullptr) + "\r\n"},
      // Text, then an error chunk mid-stream, then [DONE] with white space after it.
      {Reply::lines({"data: " + chat::text("Hel"), "data: " + chat::error("Overloaded"), "data: [DONE] "}),
       "data: " + chat::text("Hel") + "\ndata: " + chat::error("Overloaded") + "\ndata: [DONE] \n"},
      // A stall among the lines sends nothing of its own.
      {Reply::lines({"data: a", stall(1ms), "data: [DONE]"}), "data: a\ndata: [DONE]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Service service;
    // The lines answer whichever form the request asks for.
    for (bool stream : {true, false}) {
      // Queued again on each turn, since the request before has used up its reply.
      service.push(Api::Chat, c.reply);
      Http http = ask(service, Api::Chat, stream);
      EXPECT_EQ(http.code, CURLE_OK);
      EXPECT_EQ(http.status, 200);
      EXPECT_EQ(http.headers["content-type"], "text/event-stream");
      EXPECT_EQ(http.body, c.body);
    }
  }
}

TEST(FakeModelService, AStallKeepsTheConnectionOpen) {
  // Mid-stream: the line before the stall arrives at once, the rest only after it.
  {
    Service service;
    service.push(Api::Chat, Reply::lines({"data: " + chat::text("a"), stall(300ms), "data: [DONE]"}));
    Watch watch(service);
    // Waits for the end of the transfer, not for the first piece, so that the checks below see the
    // pieces in their final state.
    ASSERT_TRUE(watch.wait([](const Watch& w) { return w.code_.has_value(); }));
    EXPECT_EQ(*watch.code_, CURLE_OK);
    // There are two pieces because the service sends what it has gathered before it pauses. If it
    // did not, both lines would arrive together after the stall.
    ASSERT_EQ(watch.pieces.size(), 2u);
    EXPECT_EQ(watch.pieces[0].second, "data: " + chat::text("a") + "\n");
    EXPECT_EQ(watch.pieces[1].second, "data: [DONE]\n");
    EXPECT_GE(watch.pieces[1].first - watch.start, 300ms);
  }
  // Before any data: the head comes, then nothing until the service goes, which cuts the stream.
  auto service = std::make_unique<Service>();
  service->push(Api::Chat, Reply::lines({stall(std::chrono::hours(1)), "data: [DONE]"}));
  Watch watch(*service);
  // The head has to arrive although the first line is an hour away: a stall holds back the body,
  // not the status and headers.
  ASSERT_TRUE(watch.wait([](const Watch& w) { return w.head.has_value(); }));
  EXPECT_TRUE(watch.pieces.empty());
  // Dropping the service ends the stall and closes the connection. The watch's thread can finish
  // only after that, so this also has to come before the watch is destroyed.
  service.reset();
  ASSERT_TRUE(watch.wait([](const Watch& w) { return w.code_.has_value(); }));
  EXPECT_NE(*watch.code_, CURLE_OK);
  EXPECT_EQ(watch.body(), "");
}

// The content type follows from the body and not from the status: a body that parses as JSON is
// sent as application/json, and anything else, the empty body included, as text/plain.
TEST(FakeModelService, RawBodiesAndRetryAfterGoOutAsTheyStand) {
  // One time serves both the reply and the expected header, so the two cannot differ by a second
  // passing between them.
  auto soon = std::chrono::system_clock::now() + 30s;
  std::string long_text(1000, 'x');
  struct Case {
    Reply reply;
    long status;
    std::string type, body, retry_after;
  } cases[] = {
      // A 2xx answer to a streamed request that is not a stream.
      {Reply::raw(200, R"({"choices":[{"message":{"content":"whole"}}]})"), 200, "application/json",
       R"({"choices":[{"message":{"content":"whole"}}]})", ""},
      {Reply::raw(500, ""), 500, "text/plain", "", ""},
      {Reply::raw(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens."}})"), 400,
       "application/json", R"({"error":{"message":"This model's maximum context length is 8192 tokens."}})", ""},
      {Reply::raw(502, long_text), 502, "text/plain", long_text, ""},
      {Reply::error(503, "Later", soon), 503, "application/json",
       R"({"error":{"message":"Later","type":"server_error","param":null,"code":null}})", http_date(soon)},
      {Reply::error(429, "Slow", "1.5"), 429, "application/json",
       R"({"error":{"message":"Slow","type":"requests","param":null,"code":"rate_limit_exceeded"}})", "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    Service service;
    service.push(Api::Chat, c.reply);
    Http http = ask(service, Api::Chat, true);
    EXPECT_EQ(http.status, c.status);
    EXPECT_EQ(http.headers["content-type"], c.type);
    EXPECT_EQ(http.body, c.body);
    EXPECT_EQ(http.headers.contains("retry-after") ? http.headers["retry-after"] : "", c.retry_after);
  }
  using namespace std::chrono;
  // The format has whole seconds only, and the 999 ms are dropped, not rounded up to 07:28:01.
  EXPECT_EQ(http_date(sys_days{2015y / October / 21} + 7h + 28min + 999ms), "Wed, 21 Oct 2015 07:28:00 GMT");
  // A day below 10 is written with a leading zero, and midnight as 00:00:00.
  EXPECT_EQ(http_date(sys_days{2026y / January / 4}), "Sun, 04 Jan 2026 00:00:00 GMT");
}

TEST(FakeModelService, ChatStreamsReasoningCacheUsageAndLength) {
  Reply reply = Reply::say({"Cut sh"});
  reply.thinking = {"Hm"};
  reply.reasoning_key = "reasoning";
  reply.stop_reason = "length";
  reply.usage = {.input = 10, .output = 3, .cache_read = 80, .cache_write = 30};
  Service service;
  service.push(Api::Chat, reply);
  service.push(Api::Chat, reply);
  auto events = events_of(ask(service, Api::Chat, true).body);
  // The role, one reasoning piece, one text piece, the finish, the usage and [DONE].
  ASSERT_EQ(events.size(), 6u);
  // Read straight from the events, because read_stream looks for reasoning only under
  // `reasoning_content` and this reply uses another key.
  EXPECT_EQ(data_of(events[1])["choices"][0]["delta"], (Json{{"reasoning", "Hm"}}));
  EXPECT_EQ(data_of(events[2])["choices"][0]["delta"], (Json{{"content", "Cut sh"}}));
  EXPECT_EQ(data_of(events[3])["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(data_of(events[4])["usage"], chat::usage_of(reply.usage));
  // The input and both cache counts together: 10 + 80 + 30 = 120.
  EXPECT_EQ(data_of(events[4])["usage"]["prompt_tokens"], 120);
  EXPECT_EQ(events[5].data, "[DONE]");
  Json whole = json::parse(ask(service, Api::Chat, false).body).value();
  EXPECT_EQ(whole["choices"][0]["message"]["reasoning"], "Hm");
  EXPECT_EQ(whole["choices"][0]["finish_reason"], "length");
}

// Tests the gathering of pieces into larger writes: 20000 small pieces must arrive complete and in
// order although many of them share a write.
TEST(FakeModelService, ServesManyOneWordPieces) {
  Service service;
  service.push(Api::Chat, Reply::words(20000));
  Http http = ask(service, Api::Chat, true);
  auto events = events_of(http.body);
  EXPECT_EQ(events.size(), 20000u + 4);  // the role, the pieces, the finish, the usage and [DONE]
  std::string text = read_stream(Api::Chat, events).text;
  EXPECT_TRUE(text.starts_with("w1 w2 w3 ")) << text.substr(0, 20);
  EXPECT_TRUE(text.ends_with(" w19999 w20000"));
  // Every word but the first brings a space in front of it, so 20000 words have 19999 spaces. A
  // lost or doubled piece would change the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 19999);
}

TEST(FakeModelService, RecordsHeadersInTheOrderSentAndTheBodyAsSent) {
  Service service;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* header : {"Content-Type: application/json", "Authorization: Bearer k1", "x-session-id: s1",
                             "X-Title: Quorbelin", "authorization: Bearer k2"})
    headers = curl_slist_append(headers, header);
  // The escape `\/` reads as a plain "/" once parsed. Comparing the recorded text with this one
  // shows that it was kept as received and not written anew from the parsed body.
  std::string body = R"({"model":"m1","messages":[{"content":"é\/","role":"user"}],"stream":true})";
  std::string url = service.url() + "/v1/chat/completions";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  auto request = service.wait_for(1, 60s);
  ASSERT_TRUE(request);
  std::vector<std::pair<std::string, std::string>> ours;
  // Leaves out the headers libcurl adds by itself, so that the rest can be compared exactly, in
  // their order, with their own spelling and with the repeated one.
  for (const auto& [name, value] : request->headers)
    if (name != "Host" && name != "Accept" && name != "Content-Length") ours.emplace_back(name, value);
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                    {"Authorization", "Bearer k1"},
                                                                    {"x-session-id", "s1"},
                                                                    {"X-Title", "Quorbelin"},
                                                                    {"authorization", "Bearer k2"}}));
  // A lookup by name ignores case and finds both spellings, in the order sent, while `header`
  // below gives the first of them.
  EXPECT_EQ(request->header_values("AUTHORIZATION"), (std::vector<std::string>{"Bearer k1", "Bearer k2"}));
  EXPECT_EQ(request->header("authorization"), "Bearer k1");
  EXPECT_EQ(request->text, body);
  EXPECT_EQ(request->body["messages"][0]["content"], "é/");
  // The headers are written as a list of pairs because an object with the names as keys could not
  // show their order or hold a name twice.
  Json pairs = Json::array();
  for (const auto& [name, value] : request->headers) pairs.push_back(Json::array({name, value}));
  EXPECT_EQ(request->to_json()["headers"], pairs);
}

TEST(FakeModelScript, ReadsRepliesAndRules) {
  auto script = parse_script(R"({
    "chat": [{"text": ["a", "b"], "toolCalls": [{"id": "c1", "name": "bash", "arguments": {"command": "ls"}}],
              "usage": {"input": 3, "cacheRead": 2}}],
    "messages": [{"status": 429, "retryAfter": 2, "error": "later"}, {"text": "x", "cutAfter": 1, "delayMs": 5}],
    "rules": [{"api": "responses", "hasTools": false, "resultOf": "c1", "once": true, "reply": {"thinking": "t"}}]
  })");
  ASSERT_TRUE(script) << script.error();
  const Reply& chat = script->queue(Api::Chat).front();
  EXPECT_EQ(chat.text, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(chat.tool_calls[0].arguments, (Json{{"command", "ls"}}));
  EXPECT_EQ(chat.usage.cache_read, 2);
  // A key left out of the script keeps its default: this usage gives no output count.
  EXPECT_EQ(chat.usage.output, Usage{}.output);
  EXPECT_EQ(script->queue(Api::Messages)[0].retry_after, 2);
  EXPECT_EQ(script->queue(Api::Messages)[1].cut_after, 1u);
  EXPECT_EQ(script->queue(Api::Messages)[1].event_delay, 5ms);
  ASSERT_EQ(script->rules.size(), 1u);
  EXPECT_EQ(script->rules[0].match.api, Api::Responses);
  EXPECT_EQ(script->rules[0].match.has_tools, false);
  EXPECT_TRUE(script->rules[0].once);
  // A single string is read as a list of one piece.
  EXPECT_EQ(script->rules[0].reply.thinking, std::vector<std::string>{"t"});
}

TEST(FakeModelScript, ReadsScriptedStreamsAndRawBodies) {
  auto script = parse_script(R"({"chat": [
    {"lines": ["data:[DONE]", {"data": {"choices": []}}, {"data": "[DONE]"}, {"stallMs": 5}, ""], "lineEnd": "\r\n"},
    {"status": 500, "body": "", "retryAfter": "Wed, 21 Oct 2015 07:28:00 GMT"},
    {"words": 3, "thinking": "t", "reasoningKey": "reasoning"}
  ]})");
  ASSERT_TRUE(script) << script.error();
  auto& chat = script->queue(Api::Chat);
  ASSERT_EQ(chat.size(), 3u);
  // A text is taken as it stands, so "data:[DONE]" stays without its space, and an empty text is
  // an empty line. A {"data": ...} entry gets "data: " in front; a JSON value is then written
  // compactly, and a string without its quotes.
  EXPECT_EQ(chat[0].raw_lines, (std::vector<Line>{"data:[DONE]", R"(data: {"choices":[]})", "data: [DONE]", stall(5ms), ""}));
  EXPECT_EQ(chat[0].line_end, "\r\n");
  // The body is set, though empty. The service tells this from a body left out: the empty one is
  // sent as it is, while without one a status of 500 would get the API's error body.
  EXPECT_EQ(chat[1].body, "");
  EXPECT_EQ(chat[1].retry_after, "Wed, 21 Oct 2015 07:28:00 GMT");
  // Each word after the first carries its own leading space, so the joined pieces read "w1 w2 w3".
  EXPECT_EQ(chat[2].text, (std::vector<std::string>{"w1", " w2", " w3"}));
  EXPECT_EQ(chat[2].reasoning_key, "reasoning");
}

// Each script has one mistake, and the message must say where it is, counting replies, rules and
// lines from 1. Only a part of the message is compared, so a case can leave out how it begins. The
// `words` case is one past its limit of 100000.
TEST(FakeModelScript, RefusesWhatItCannotServe) {
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"[", "the script is not JSON"},
      {R"({"chats": []})", R"(the script: unknown key "chats")"},
      {R"({"chat": {}})", R"("chat" must be a list of replies)"},
      {R"({"chat": [{"txt": "a"}]})", R"(reply 1 of "chat": unknown key "txt")"},
      {R"({"chat": [{"text": ["a", 1]}]})", R"(reply 1 of "chat" "text" must be a string or a list of strings)"},
      {R"({"chat": [{"status": 99}]})", R"("status" must be a whole number from 200 to 599)"},
      {R"({"chat": [{"toolCalls": [{"id": "x"}]}]})", R"(needs a "name" string)"},
      {R"({"rules": [{"api": "chatty", "reply": {}}]})", R"(rule 1 "api" must be)"},
      {R"({"rules": [{"api": "chat"}]})", R"(rule 1 needs a "reply")"},
      {R"({"chat": [{"lines": [1]}]})", R"(reply 1 of "chat" "lines" 1 must be a text, {"data": ...} or {"stallMs": n})"},
      {R"({"chat": [{"lines": [{"data": 1, "stallMs": 2}]}]})", R"("lines" 1 must be a text)"},
      {R"({"chat": [{"lines": [{"stallMs": -1}]}]})", R"("lines" 1 "stallMs" must be a whole number)"},
      {R"({"chat": [{"retryAfter": 1.5}]})", R"("retryAfter" must be a whole number from 0 to 86400 or a text)"},
      {R"({"chat": [{"body": {}}]})", R"("body" must be a string)"},
      {R"({"chat": [{"words": 100001}]})", R"("words" must be a whole number from 0 to 100000)"},
  };
  for (const auto& c : cases) {
    auto script = parse_script(c.script);
    // Ends the test if the script was accepted, since there is then no error to read below.
    ASSERT_FALSE(script) << c.script;
    EXPECT_NE(script.error().find(c.error), std::string::npos) << script.error();
  }
}

TEST(FakeModelProgram, ServesAScriptFileAndPrintsItsRequests) {
  system::testing::TempDir dir;
  system::testing::write_file(dir / "script.json", R"({"responses": [{"text": "from the file"}]})");
  process::Command command(QUORBELIN_FAKE_MODEL_SERVICE);
  // The output is piped because the port is not known beforehand: the program prints it as its
  // first line.
  command.arg((dir / "script.json").string()).out(process::Stdio::Pipe).new_process_group();
  auto child = process::spawn(command);
  ASSERT_TRUE(child) << child.error().message;
  process::LineReader lines(child->out.get());
  // Waits until the program has printed its port. It does so only once the server is running, so
  // the request below can connect without trying again.
  auto port = lines.next();
  ASSERT_TRUE(port);
  std::string url = "http://127.0.0.1:" + *port + "/v1/responses";
  // The request does not ask for a stream, so the reply comes as one JSON body, as read_body
  // expects.
  Http http = post(url, {{"model", "gpt-5"}, {"input", "hi"}});
  EXPECT_EQ(read_body(Api::Responses, json::parse(http.body).value()).text, "from the file");
  // Each request is printed as one line of JSON, so the next line is the whole record of the
  // request just made.
  auto line = lines.next();
  ASSERT_TRUE(line);
  Json request = json::parse(*line).value();
  EXPECT_EQ(request["target"], "/v1/responses");
  EXPECT_EQ(request["api"], "responses");
  EXPECT_EQ(request["body"]["input"], "hi");
  // The program keeps SIGTERM blocked and takes it with sigwait, so it returns from main with 0
  // instead of being ended by the signal.
  child->kill(SIGTERM);
  EXPECT_EQ(child->wait().code(), 0);

  // A script that cannot be served ends the program before it starts a server, with exit code 2
  // and the reason on standard error, so this run returns by itself.
  system::testing::write_file(dir / "bad.json", R"({"chat": 1})");
  auto bad = process::run(process::Command(QUORBELIN_FAKE_MODEL_SERVICE).arg((dir / "bad.json").string()));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status.code(), 2);
  EXPECT_NE(bad->err.find("\"chat\" must be a list of replies"), std::string::npos) << bad->err;
}

}  // namespace
}  // namespace quorbelin::fake_model
