// A model request's attempts: each sends the same body, reads the reply on a thread of its own, and
// its outcome decides whether the request is done, fails, or waits and tries again.
#include "harness/agent/request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json_members.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "harness/agent/context.h"
#include "harness/agent/request_steps.h"
#include "harness/error_text.h"
#include "provider/members.h"
#include "system/sse.h"

namespace quorbelin::harness::agent::request {

namespace http = system::http;
using provider::members::whole;
using namespace std::chrono_literals;

namespace {

constexpr int kAttempts = 6;
constexpr uint64_t kLongestWait = 30;        // seconds, for the doubling wait
constexpr uint64_t kLongestAskedWait = 60;   // seconds, for a wait the service asks for
constexpr size_t kLinesWaiting = 256;        // pieces of lines read ahead of the caller at most
constexpr auto kConnectLimit = 30s;
constexpr auto kHeadLimit = 600s;

constexpr std::array<std::string_view, 9> kContextPhrases = {
    "max_new_tokens", "context length", "context_length", "context size", "context window",
    "maximum context", "prompt length", "reduce the length", "too long"};

bool names_context(std::string_view text) {
  std::string lowered = unicode::lower_ascii(text);
  return std::any_of(kContextPhrases.begin(), kContextPhrases.end(),
                     [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

bool worth_retrying(long status) {
  switch (status) {
    case 408: case 409: case 425: case 429: case 500: case 502: case 503: case 504: case 529:
      return true;
    default:
      return false;
  }
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string new_uuid(const Waits& waits) { return waits.uuid ? waits.uuid() : uuid::v4(); }

// A header value that is visible ASCII text (with spaces and tabs), as a header must be to be read.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// ---- The reader thread ----

// What the reader thread hands to the caller, in this order: the head (or why there is none),
// then the lines of a 2xx body, then the end (the channel closes) or why the body broke off.
struct Head {};
// The complete lines of one piece of the body, handed over together: one wake-up of the caller
// per piece rather than per line, which is most of what a delta costs when they come fast.
struct Lines {
  std::vector<std::string> texts;
};
struct Broke {
  std::string error;
};
struct Unreached {
  std::string error;
};
struct Refused {
  http::Response response;
};
using Entry = std::variant<Head, Lines, Broke, Unreached, Refused>;

// Runs the transfer on its own thread. It owns the request and its end of the channel; when the
// caller stops listening, the next hand-over fails (or the stop flag ends a silent transfer) and
// the thread ends with its connection.
void read_reply(http::Request request, channel::Sender<Entry> out) {
  bool streaming = false;
  bool refused = false;
  http::Response head;
  system::sse::Lines lines;
  bool broken = false;
  Lines batch;
  auto collect = [&](std::string_view line) {
    if (!utf8::is_valid(line)) {
      broken = true;
      return false;
    }
    batch.texts.emplace_back(line);
    return true;
  };
  // Hands over the lines collected so far, then the broken text when there was one.
  auto hand_over = [&] {
    bool ok = batch.texts.empty() || out.send(std::exchange(batch, Lines{}));
    if (broken) {
      out.send(Broke{"stream did not contain valid UTF-8"});
      return false;
    }
    return ok;
  };
  request.on_head = [&](const http::Response& response) {
    if (response.status >= 200 && response.status <= 299) {
      streaming = true;
      return out.send(Head{});
    }
    // A refusal is read whole: its body says why.
    refused = true;
    head = response;
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (streaming) {
      bool fed = lines.feed(piece, collect);
      return hand_over() && fed;
    }
    head.body.append(piece);
    return true;
  };
  auto sent = http::send(request);
  if (broken) return;
  if (streaming) {
    if (!sent)
      out.send(Broke{sent.error()});
    else if (lines.finish(collect) || broken)
      hand_over();
    return;
  }
  // The client announces every head it gets, so without one nothing answered.
  if (refused) {
    if (!sent) head.body.clear();  // a refusal whose body could not be read says only its status
    out.send(Refused{std::move(head)});
  } else {
    out.send(Unreached{sent ? std::string("no reply") : sent.error()});
  }
}

// What `send` works out once and every attempt uses.
struct Prepared {
  std::string url;
  http::Headers headers;
  std::string body;
};

// Ends the transfer of an attempt that is over, whatever it was waiting for.
struct Stopper {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~Stopper() { flag->store(true); }
};

Outcome attempt(const Prepared& prepared, const Connection& connection, bool quiet, const Emit& emit,
                const Waits& waits) {
  Stopper stopper;
  auto [out, in] = channel::bounded<Entry>(kLinesWaiting);
  http::Request request;
  request.method = "POST";
  request.url = prepared.url;
  request.headers = prepared.headers;
  request.body = prepared.body;
  request.connect_limit = kConnectLimit;
  request.head_limit = kHeadLimit;
  request.stop = stopper.flag;
  try {
    std::thread(read_reply, std::move(request), std::move(out)).detach();
  } catch (const std::system_error& error) {
    return {.kind = Outcome::Kind::Unreached, .message = fmt::format("could not start reading: {}", error.what())};
  }

  // The head: the client's own limits bound this wait (connecting, then the head).
  auto first = in.recv();
  if (!first) return {.kind = Outcome::Kind::Unreached, .message = "the connection closed"};
  if (auto* unreached = std::get_if<Unreached>(&*first))
    return {.kind = Outcome::Kind::Unreached, .message = std::move(unreached->error)};
  if (auto* refused = std::get_if<Refused>(&*first))
    return {.kind = Outcome::Kind::Refused, .response = std::move(refused->response)};

  Stream stream(connection.provider, quiet, emit);
  auto broken = [&](std::string message) {
    return Outcome{.kind = Outcome::Kind::Broken, .message = std::move(message), .received = stream.received()};
  };
  while (true) {
    auto entry = in.recv_for(waits.silence);
    if (!entry) {
      if (entry.error() == channel::RecvError::TimedOut)
        return broken(fmt::format("{} stopped sending its reply for {} s, so the turn was stopped",
                                  connection.provider,
                                  std::chrono::duration_cast<std::chrono::seconds>(waits.silence).count()));
      break;  // the body has ended
    }
    if (auto* lines = std::get_if<Lines>(&*entry)) {
      bool done = false;
      for (const std::string& line : lines->texts) {
        Stream::Step step = stream.line(line);
        if (step == Stream::Step::Failed) return broken(stream.failure());
        if ((done = step == Stream::Step::Done)) break;
      }
      if (done) break;
    } else if (auto* broke = std::get_if<Broke>(&*entry)) {
      return broken(fmt::format("The reply from {} broke off: {}", connection.provider, broke->error));
    }
  }
  return {.kind = Outcome::Kind::Complete, .reply = stream.finish(waits)};
}

Json retry_event(const std::string& reason, int attempt) {
  Json event = Json::object();
  event["attempt"] = attempt;
  event["max"] = kAttempts - 1;
  event["reason"] = reason;
  event["type"] = "api.retry";
  return event;
}

}  // namespace

Verdict judge(const Outcome& outcome, std::string_view provider, bool images, bool quiet) {
  auto at_once = [](Failure::Kind kind, std::string message) {
    return Verdict{.result = std::unexpected(Failure{kind, std::move(message)})};
  };
  switch (outcome.kind) {
    case Outcome::Kind::Unreached:
      return {.message = fmt::format("Could not reach {}: {}", provider, outcome.message), .retry = true};
    case Outcome::Kind::Refused: {
      const http::Response& response = outcome.response;
      std::optional<uint64_t> wait;
      if (auto value = response.header("retry-after"); value && visible_ascii(*value))
        if (auto seconds = parse_retry_after(*value)) wait = std::min(*seconds, kLongestAskedWait);
      auto body = json::parse(response.body);
      uint16_t status = static_cast<uint16_t>(response.status);
      std::string message = error_text(status, body ? *body : Json(), response.body);
      if (status == 413) return at_once(Failure::Kind::ContextOverflow, std::move(message));
      if (status == 400 || status == 415 || status == 422) {
        if (names_context(response.body)) return at_once(Failure::Kind::ContextOverflow, std::move(message));
        std::string lowered = unicode::lower_ascii(response.body);
        if (images && (lowered.find("image") != std::string::npos || lowered.find("multimodal") != std::string::npos))
          return at_once(Failure::Kind::ImagesRejected, std::move(message));
      }
      return {.message = std::move(message), .retry = worth_retrying(status), .wait = wait};
    }
    case Outcome::Kind::Broken:
      if (names_context(outcome.message)) return at_once(Failure::Kind::ContextOverflow, outcome.message);
      // Once the person has seen part of an answer, a second one would repeat it: stop instead.
      return {.message = outcome.message, .retry = quiet || !outcome.received};
    case Outcome::Kind::Complete: {
      const Reply& reply = outcome.reply;
      if (!unicode::trim(reply.text).empty() || !reply.reasoning.empty() || !reply.calls.empty())
        return {.result = reply};
      // An empty reply is never an answer, also not after the last attempt.
      return {.message = fmt::format("{} sent an empty reply", provider), .retry = true};
    }
  }
  return {};
}

std::chrono::milliseconds wait_before(const Verdict& verdict, int attempt, std::string_view uuid) {
  uint64_t seconds = verdict.wait ? *verdict.wait : std::min<uint64_t>(uint64_t{1} << std::min(attempt, 62), kLongestWait);
  unsigned __int128 number = 0;
  for (char c : uuid) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit >= 0) number = number * 16 + static_cast<unsigned>(digit);
  }
  auto jitter = static_cast<int64_t>(number % 1000);
  return std::chrono::milliseconds(static_cast<int64_t>(seconds) * 1000 + jitter);
}

uint64_t emit_usage(const Json& usage, const Emit& emit, const Waits& waits) {
  const Json& details = json::member(usage, "prompt_tokens_details");
  uint64_t prompt = whole(json::member(usage, "prompt_tokens")).value_or(0);
  uint64_t cached = whole(json::member(details, "cached_tokens"))
                        .or_else([&] { return whole(json::member(usage, "prompt_cache_hit_tokens")); })
                        .or_else([&] { return whole(json::member(usage, "cached_tokens")); })
                        .value_or(0);
  uint64_t written = whole(json::member(details, "cache_write_tokens")).value_or(0);
  uint64_t output = whole(json::member(usage, "completion_tokens")).value_or(0);
  uint64_t reused = saturating_add(cached, written);
  Json event = Json::object();
  event["cacheRead"] = cached;
  event["cacheWrite"] = written;
  event["context"] = prompt;
  event["id"] = new_uuid(waits);
  event["input"] = prompt > reused ? prompt - reused : 0;
  event["output"] = output;
  event["type"] = "api.usage";
  emit(event);
  return saturating_add(prompt, output);
}

std::optional<uint64_t> parse_retry_after(std::string_view value) {
  std::string_view text = unicode::trim(value);
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t seconds = 0;
    for (char c : digits) {
      unsigned digit = static_cast<unsigned>(c - '0');
      if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
      seconds = seconds * 10 + digit;
    }
    return seconds;
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
    return std::nullopt;
  auto then = http::date(text);
  if (!then) return std::nullopt;
  int64_t until = *then * 1000 - static_cast<int64_t>(clock::wall_ms());
  return until <= 0 ? 0 : static_cast<uint64_t>(until / 1000);
}

std::expected<Reply, Failure> send(const Connection& connection, std::string_view system,
                                   const std::vector<Json>& history, const std::optional<Json>& tools,
                                   std::optional<size_t> reasoning_from, bool quiet, const Emit& emit,
                                   const Waits& waits) {
  // A model that takes no pictures gets a note in their place; the agent keeps them.
  std::vector<Json> stripped;
  if (!connection.images_ok) {
    stripped = history;
    for (Json& message : stripped) context::strip_images(message, connection.provider);
  }
  const std::vector<Json>& sent = connection.images_ok ? history : stripped;
  Service service = service_of(connection.base_url, connection.model);
  Prepared prepared{url_of(connection.base_url), headers_of(connection, service),
                    body_of(connection, service, system, sent, tools, reasoning_from.value_or(last_user(history)))};
  bool images = holds_image(history);

  // A request that can never be built fails now rather than after every retry's wait.
  http::Request probe;
  probe.method = "POST";
  probe.url = prepared.url;
  probe.headers = prepared.headers;
  if (auto reason = http::check(probe))
    return std::unexpected(Failure{Failure::Kind::Other, fmt::format("Could not reach {}: {}", connection.provider, *reason)});

  for (int number = 1;; ++number) {
    Outcome outcome = attempt(prepared, connection, quiet, emit, waits);
    Verdict verdict = judge(outcome, connection.provider, images, quiet);
    if (verdict.result) return std::move(*verdict.result);
    if (!verdict.retry || number >= kAttempts)
      return std::unexpected(Failure{Failure::Kind::Other, std::move(verdict.message)});
    emit(retry_event(verdict.message, number));
    auto pause = wait_before(verdict, number, new_uuid(waits));
    if (waits.sleep)
      waits.sleep(pause);
    else
      clock::sleep_for(pause);
  }
}

}  // namespace quorbelin::harness::agent::request
