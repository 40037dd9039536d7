// A model request's attempts: each sends the same body and reads the reply as it streams in, and
// its outcome decides whether the request is done, fails, or waits and tries again.
#include "harness/agent/request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

// ---- One attempt ----

// Ends a transfer whose body has been silent for `silence`. The transfer runs on the caller's
// thread, which reads each line as it comes and writes its events at once; handing each piece to
// another thread would cost a wake-up per delta, most of what a delta costs when they come fast.
// This watch wakes only when the silence could have run out.
class SilenceWatch {
 public:
  SilenceWatch(std::chrono::milliseconds silence, std::shared_ptr<std::atomic<bool>> stop)
      : silence_(silence), stop_(std::move(stop)) {}
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;
  ~SilenceWatch() { end(); }

  // Starts watching (the head has come); false when no thread could be started.
  bool start() {
    beat();
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Something arrived.
  void beat() { last_.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // Whether the watch stopped the transfer.
  bool fired() const { return fired_.load(); }
  // Stops watching and waits for the watch to go.
  void end() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  clock::Instant last() const {
    return clock::Instant(clock::Duration(last_.load(std::memory_order_relaxed)));
  }
  void watch() {
    std::unique_lock lock(mutex_);
    while (!clock::wait_until(changed_, lock, last() + silence_, [&] { return over_; })) {
      if (clock::now() - last() < silence_) continue;  // something came meanwhile
      fired_.store(true);
      stop_->store(true);
      return;
    }
  }

  std::chrono::milliseconds silence_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::atomic<clock::Duration::rep> last_{0};
  std::atomic<bool> fired_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool over_ = false;
  std::thread thread_;
};

// What `send` works out once and every attempt uses.
struct Prepared {
  std::string url;
  http::Headers headers;
  std::string body;
};

Outcome attempt(const Prepared& prepared, const Connection& connection, bool quiet, const Emit& emit,
                const Waits& waits) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  http::Request request;
  request.method = "POST";
  request.url = prepared.url;
  request.headers = prepared.headers;
  request.body = prepared.body;
  request.connect_limit = kConnectLimit;
  request.head_limit = kHeadLimit;
  request.stop = stop;

  SilenceWatch watch(waits.silence, stop);
  Stream stream(connection.provider, quiet, emit);
  auto broken = [&](std::string message) {
    return Outcome{.kind = Outcome::Kind::Broken, .message = std::move(message), .received = stream.received()};
  };
  bool streaming = false;
  bool refused = false;
  http::Response head;
  std::optional<Outcome> ended;  // how the body ended, when a line decided it
  bool done = false;
  system::sse::Lines lines;
  auto take = [&](std::string_view line) {
    if (!utf8::is_valid(line)) {
      ended = broken(fmt::format("The reply from {} broke off: stream did not contain valid UTF-8",
                                 connection.provider));
      return false;
    }
    switch (stream.line(line)) {
      case Stream::Step::Failed:
        ended = broken(stream.failure());
        return false;
      case Stream::Step::Done:
        done = true;
        return false;
      case Stream::Step::More:
        return true;
    }
    return true;
  };
  request.on_head = [&](const http::Response& response) {
    if (response.status >= 200 && response.status <= 299) {
      streaming = true;
      if (!watch.start()) {
        ended = Outcome{.kind = Outcome::Kind::Unreached, .message = "could not start reading"};
        return false;
      }
      return true;
    }
    // A refusal is read whole: its body says why.
    refused = true;
    head = response;
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (!streaming) {
      head.body.append(piece);
      return true;
    }
    watch.beat();
    return lines.feed(piece, take);
  };
  auto sent = http::send(request);
  watch.end();

  if (ended) return std::move(*ended);
  if (streaming) {
    if (watch.fired())
      return broken(fmt::format("{} stopped sending its reply for {} s, so the turn was stopped",
                                connection.provider,
                                std::chrono::duration_cast<std::chrono::seconds>(waits.silence).count()));
    if (!sent) return broken(fmt::format("The reply from {} broke off: {}", connection.provider, sent.error()));
    if (!done) {
      lines.finish(take);
      if (ended) return std::move(*ended);
    }
    return {.kind = Outcome::Kind::Complete, .reply = stream.finish(waits)};
  }
  // The client announces every head it gets, so without one nothing answered.
  if (refused) {
    if (!sent) head.body.clear();  // a refusal whose body could not be read says only its status
    return {.kind = Outcome::Kind::Refused, .response = std::move(head)};
  }
  return {.kind = Outcome::Kind::Unreached, .message = sent ? std::string("no reply") : sent.error()};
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
