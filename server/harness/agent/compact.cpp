// The context window and compaction of the built-in agent: how large the model's window is, how
// large the conversation has grown (estimated from bytes, 4 to a token, no tokenizer), and the
// summary that replaces its older part when it no longer fits.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "base/unicode.h"
#include "harness/agent/context.h"
#include "harness/agent/turn.h"
#include "provider/members.h"
#include "system/http.h"

namespace quorbelin::harness::agent::turn {

namespace {

// The summary asked of the model in the conversation itself, tools offered: the request it knows
// best, and the one that profits from the service's prompt cache.
constexpr std::string_view kInPlacePrompt =
    "Stop working for a moment: do not call any tools. Summarize the conversation above so that you can "
    "continue the work from the summary alone. Include the user's goals and instructions, decisions made, "
    "files read or changed with what was learned or done, commands run and their results, the full task list "
    "(update_plan steps), each with its status, and what is left to do. Reply with the summary only.";
constexpr std::string_view kSummaryHeading = "This conversation was compacted. A summary of it so far:\n\n";
constexpr std::string_view kQuoteHeading = "\n\nThe user's latest message, which the work above was answering:\n\n";
constexpr std::string_view kTailNote = "\n\nThe latest messages follow as they were.";
constexpr std::string_view kEmptySummary = "The model returned an empty summary, so the conversation was kept";

// A window lookup is a convenience: a service that does not answer quickly costs the turn 5 s.
constexpr std::chrono::seconds kLookupLimit{5};

const Json kDroppedNote = {{"role", "user"}, {"content", "(Earlier messages were left out to fit the context window.)"}};

bool has_role(const Json& message, std::string_view role) {
  const std::string* value = json::text_at(message, "role");
  return value && *value == role;
}

// The JSON body of a GET to the model service; none for anything that went wrong, which only means
// the window stays unknown.
std::optional<Json> get_json(const Request& request, std::string url) {
  system::http::Request get{.method = "GET", .url = std::move(url), .limit = kLookupLimit};
  if (request.api_key) get.headers.emplace_back("Authorization", "Bearer " + *request.api_key);
  for (const auto& [name, value] : request.headers) get.headers.emplace_back(name, value);
  auto reply = system::http::send(get);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto body = json::parse(reply->body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// What a "/models" list says of `model`: the first entry with its id decides, even without a size.
std::optional<uint64_t> listed_window(const Json& list, const std::string& model) {
  const Json& data = json::member(list, "data");
  if (!data.is_array()) return std::nullopt;
  for (const Json& entry : data) {
    const std::string* id = json::text_at(entry, "id");
    if (!id || *id != model) continue;
    for (std::string_view key : {"max_model_len", "context_length", "context_window"})
      if (auto tokens = provider::members::whole(json::member(entry, key))) return tokens;
    return std::nullopt;
  }
  return std::nullopt;
}

uint64_t history_bytes(const std::vector<Json>& messages) {
  uint64_t total = 0;
  for (const Json& message : messages) total += context::text_len(message);
  return total;
}

std::optional<size_t> last_user(const std::vector<Json>& messages) {
  for (size_t i = messages.size(); i-- > 0;)
    if (has_role(messages[i], "user")) return i;
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> Agent::model_window() {
  if (window.looked_up) return window.tokens;
  window.looked_up = true;
  std::string_view base = request.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  // LM Studio's own API tells the length the model was loaded with, which its OpenAI-style list
  // does not.
  if (base.ends_with("/v1")) {
    std::string_view root = base.substr(0, base.size() - 3);
    if (auto info = get_json(request, std::string(root) + "/api/v0/models/" + request.model))
      window.tokens = provider::members::whole(json::member(*info, "loaded_context_length"));
  }
  if (!window.tokens) {
    if (auto list = get_json(request, std::string(base) + "/models"))
      window.tokens = listed_window(*list, request.model);
  }
  return window.tokens;
}

uint64_t Agent::fixed_size() const { return (system.size() + json::write(tools).size()) / 4; }

uint64_t Agent::compact_limit() {
  auto tokens = model_window();
  uint64_t from_window = tokens ? *tokens / 5 * 4 + *tokens % 5 * 4 / 5 : 0;
  uint64_t cap = request.compact_window;
  if (from_window > 0 && cap > 0) return std::min(from_window, cap);
  return from_window > 0 ? from_window : cap;
}

bool Agent::drop_oldest() {
  size_t n = messages.size();
  if (n < 2) return false;
  size_t cut = n;
  for (size_t i = n / 2; i < n && cut == n; ++i)
    if (has_role(messages[i], "user")) cut = i;
  for (size_t i = n / 2; i < n && cut == n; ++i)
    if (!has_role(messages[i], "tool")) cut = i;
  if (cut == n) cut = n - 1;
  bool noted = !has_role(messages[cut], "user");
  // Only the note itself would go, to come straight back: nothing is left to drop, and a caller
  // that drops until the conversation fits must learn that.
  if (noted && cut == 1 && messages[0] == kDroppedNote) return false;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(cut));
  if (noted) messages.insert(messages.begin(), kDroppedNote);
  return true;
}

Status Agent::summarize(bool automatic) {
  // The person's latest words, so that the agent still knows what it was answering when they fall
  // out of the kept tail.
  std::optional<std::string> quote;
  if (automatic) {
    if (auto at = last_user(messages))
      if (const std::string* text = json::text_at(messages[*at], "content")) quote = *text;
  }

  uint64_t limit = compact_limit();
  uint64_t keep = std::min(limit / 5 * 4, history_bytes(messages) / 3);
  std::vector<Json> tail;
  if (messages.size() >= 2 && keep > 0) {
    size_t n = messages.size();
    size_t cut = n;
    uint64_t sum = 0;
    for (size_t i = n - 1; i >= 1; --i) {
      sum += context::text_len(messages[i]);
      if (sum > keep) break;
      // A tool result cannot open the tail: its call would be in the summarized part.
      if (!has_role(messages[i], "tool")) cut = i;
    }
    tail.assign(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(cut)),
                std::make_move_iterator(messages.end()));
    messages.resize(cut);
  }

  auto window_tokens = model_window();
  auto too_large = [&] {
    return window_tokens && fixed_size() + history_bytes(messages) / 4 > *window_tokens / 10 * 9 + *window_tokens % 10 * 9 / 10;
  };

  quiet = true;
  std::optional<std::expected<request::Reply, request::Failure>> result;
  if (!too_large()) {
    auto reasoning_from = last_user(messages);
    messages.push_back(Json{{"role", "user"}, {"content", std::string(kInPlacePrompt)}});
    auto reply = send(tools.empty() ? std::nullopt : std::optional<Json>(tools), reasoning_from);
    messages.pop_back();
    if (reply && reply->calls.empty()) result = std::move(reply);
  }
  if (!result) {
    // The conversation as a transcript in one message, with no tools to call: what a model whose
    // window the conversation overflows can still take, once the oldest part is left out.
    while (too_large() && drop_oldest()) {
    }
    for (;;) {
      std::vector<Json> history = std::move(messages);
      messages = {context::summary_request(history)};
      auto reply = send(std::nullopt);
      messages = std::move(history);
      if (!reply && reply.error().kind == request::Failure::Kind::ContextOverflow && drop_oldest()) continue;
      result = std::move(reply);
      break;
    }
  }
  quiet = false;

  std::string_view summary = *result ? unicode::trim((*result)->text) : std::string_view();
  if (!*result || summary.empty()) {
    for (Json& message : tail) messages.push_back(std::move(message));
    return fail(*result ? std::string(kEmptySummary) : result->error().message);
  }
  if (automatic)
    emit(Json{{"type", "api.compacted"}, {"summary", std::string(summary)}});
  else
    emit(Json{{"type", "api.text"}, {"delta", (*result)->text}});

  std::string text(kSummaryHeading);
  text += summary;
  bool tail_has_user = std::any_of(tail.begin(), tail.end(), [](const Json& m) { return has_role(m, "user"); });
  if (quote && !tail_has_user) {
    text += kQuoteHeading;
    text += *quote;
  }
  if (!tail.empty()) text += kTailNote;
  messages = context::with_summary(text, std::move(tail));
  context = 0;
  return {};
}

}  // namespace quorbelin::harness::agent::turn
