// The steps of a model request, each a plain function of its inputs: what is sent (URL, headers,
// body), how one line of the streamed reply adds to the reply, and what an attempt's outcome leads
// to. `send` strings them together; tests and the fuzz target take them one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/agent/request.h"

namespace quorbelin::harness::agent::request {

// Host names found in a base URL that turn on a service's own request members.
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";
inline constexpr std::string_view kOpenAiHost = "api.openai.com";
// Tool calls one reply may carry; a position beyond is a broken or hostile stream.
inline constexpr size_t kMaxCalls = 256;

// What the base URL and the model say about the service.
struct Service {
  bool openrouter = false;  // "x-session-id" goes along
  bool openai = false;      // "prompt_cache_key" goes along
  bool marks = false;       // prompt-cache marks (Anthropic models through OpenRouter)
};
Service service_of(std::string_view base_url, std::string_view model);

// The base URL without its trailing "/" and with "/chat/completions".
std::string url_of(std::string_view base_url);
system::http::Headers headers_of(const Connection& connection, const Service& service);

// The index of the last user message, or 0.
size_t last_user(const std::vector<Json>& history);
// Whether some message has a picture part.
bool holds_image(const std::vector<Json>& history);

// The request body as compact JSON text. `history` is what is sent (pictures already removed
// where the model takes none).
std::string body_of(const Connection& connection, const Service& service, std::string_view system,
                    const std::vector<Json>& history, const std::optional<Json>& tools, size_t reasoning_from);

// What a chunk that carries only text or reasoning says: the members `Stream` reads of it, each
// absent, a string (unescaped), or present with another type. Thousands of such chunks make up a
// long reply, so they are read without building a JSON value.
struct PlainChunk {
  struct Member {
    bool present = false;
    std::optional<std::string> text;  // when the value is a string
  };
  bool choice = false;  // "choices" is an array with a first element that is an object
  Member finish_reason, reasoning_content, reasoning, content;
};

// The chunk `payload` read that way; nullopt when it holds anything else that matters (an error,
// usage, tool calls), when a member that matters comes twice or a key has an escape, or when it is
// no JSON this reader is sure of. The whole parse then decides, so this gives the same reading as
// the parse whenever it gives one.
std::optional<PlainChunk> plain_chunk(std::string_view payload);

// One streamed reply being read, one line at a time: text and reasoning are written as events
// as they come (unless quiet), tool-call pieces are merged, the latest usage object is kept.
class Stream {
 public:
  enum class Step {
    More,    // read the next line
    Done,    // "[DONE]": the reply is complete
    Failed,  // the attempt ends with `failure()`
  };

  Stream(std::string_view provider, bool quiet, const Emit& emit);

  Step line(std::string_view line);
  // The complete reply: the usage report written, calls without a name dropped, calls without an
  // id given one.
  Reply finish(const Waits& waits);

  const std::string& failure() const { return failure_; }
  // Text or reasoning has been received (and, unless quiet, shown to the person).
  bool received() const { return !reply_.text.empty() || !reply_.reasoning.empty(); }
  const Reply& reply() const { return reply_; }

 private:
  bool merge(const Json& delta);
  // What a chunk's first choice says of the reply's end, its reasoning and its text.
  void take(const PlainChunk& chunk);

  std::string provider_;
  bool quiet_;
  const Emit& emit_;
  Reply reply_;
  Json usage_;
  std::string failure_;
};

// How one attempt ended.
struct Outcome {
  enum class Kind {
    Unreached,  // no response head: `message` is the client's error
    Refused,    // a status outside 200-299: `response` holds it whole
    Broken,     // the stream failed: `message`; `received` when text or reasoning had come
    Complete,   // `reply`
  };
  Kind kind = Kind::Unreached;
  std::string message;
  system::http::Response response;
  bool received = false;
  Reply reply;
};

// What follows an attempt: the request's result, or another attempt when `retry` allows it.
struct Verdict {
  std::optional<std::expected<Reply, Failure>> result;
  std::string message;
  bool retry = false;
  std::optional<uint64_t> wait;  // seconds the service asked for
};

// `images`: the conversation holds a picture; `quiet`: nothing received was shown.
Verdict judge(const Outcome& outcome, std::string_view provider, bool images, bool quiet);

// The sleep before the attempt after `attempt` (counted from 1): the service's wait or the doubling one, plus
// 0-999 ms taken from `uuid` (a random UUID) so that many clients do not come back at once.
std::chrono::milliseconds wait_before(const Verdict& verdict, int attempt, std::string_view uuid);

}  // namespace quorbelin::harness::agent::request
