// The built-in agent's turn loop: the model's reply, its tool calls, the lines the application
// wrote meanwhile, and again, until the model answers without calls. A request the service refuses
// as too long or for its pictures is shrunk and sent again.
#include "harness/agent/loop.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "harness/agent/calls.h"
#include "harness/agent/context.h"
#include "harness/agent/turn.h"
#include "harness/tools/dispatch.h"

namespace quorbelin::harness::agent {

namespace {

loop::PrefetchProbe& probe() {
  static loop::PrefetchProbe watching;
  return watching;
}

}  // namespace

size_t loop::prefetch_bound() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

void loop::set_prefetch_probe(PrefetchProbe watching) { probe() = std::move(watching); }

namespace turn {

namespace {

using request::Failure;
using request::Reply;

// The note that stands in for an old tool result the context window has no room for; 94 bytes, so
// a result is only replaced when that makes it shorter.
constexpr std::string_view kRemoved =
    "(This output was removed to fit the context window. Run the tool again if it is still needed.)";
static_assert(kRemoved.size() == 94);

constexpr std::string_view kContinue =
    "(Your reply reached the output limit and was cut off. Continue exactly where it stopped, without repeating "
    "what you already wrote.)";
constexpr std::string_view kOpenedImages = "The images read_file opened:";

// A turn asks the model to go on after a reply cut off at its output limit this many times at most:
// a model that never stops would otherwise never let the turn end.
constexpr size_t kMaxContinuations = 3;

// The tool results the ladder keeps, try after try, when the service finds the conversation too long.
constexpr size_t kKeep[] = {8, 2, 0};

void emit_type(std::string_view type) { emit(Json{{"type", type}}); }

Json user_message(Json content) { return Json{{"role", "user"}, {"content", std::move(content)}}; }

Json assistant_message(const Reply& reply) {
  Json message{{"role", "assistant"}, {"content", reply.text}};
  if (reply.reasoning_content && !reply.reasoning.empty()) message["reasoning_content"] = reply.reasoning;
  if (!reply.calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : reply.calls)
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    message["tool_calls"] = std::move(calls);
  }
  return message;
}

// The pictures of a steering line: the entries with a text "mediaType" and a text "data".
std::vector<ImageIn> images_of(const Json& line) {
  std::vector<ImageIn> images;
  const Json& given = json::member(line, "images");
  if (!given.is_array()) return images;
  for (const Json& entry : given) {
    const std::string* media_type = json::text_at(entry, "mediaType");
    const std::string* data = json::text_at(entry, "data");
    if (media_type && data) images.push_back({.data = *data, .media_type = *media_type});
  }
  return images;
}

// Takes in every line that has arrived, without waiting: steering and compaction lines are held
// for the end of the iteration, a new compaction window counts at once. False once the input has
// closed: the application stopped the turn.
bool drain(Agent& agent) {
  while (!agent.input_closed) {
    auto line = agent.input.try_recv();
    if (!line) {
      if (line.error() == channel::RecvError::Disconnected) agent.input_closed = true;
      break;
    }
    agent.take_in(std::move(*line));
  }
  return !agent.input_closed;
}

// Carries out the held lines in the order they came; whether there were any.
Result<bool> apply_pending(Agent& agent) {
  std::vector<Json> lines = std::exchange(agent.pending, {});
  for (const Json& line : lines) {
    const std::string* type = json::text_at(line, "type");
    if (type && *type == "compact") {
      emit_type("api.steered");
      emit_type("api.compacting");
      TRY(agent.summarize(true));
      continue;
    }
    const std::string* text = json::text_at(line, "text");
    agent.messages.push_back(user_message(agent.user_content(text ? *text : "", images_of(line))));
    emit_type("api.steered");
  }
  return !lines.empty();
}

// Compacts before a request that would come close to the model's window.
Status compact_if_due(Agent& agent) {
  uint64_t limit = agent.compact_limit();
  uint64_t fixed = agent.fixed_size();
  if (limit == 0 || limit <= fixed) return {};
  uint64_t bytes = 0;
  for (const Json& message : agent.messages) bytes += context::text_len(message);
  if (std::max(agent.context, fixed + bytes / 4) < limit) return {};
  emit_type("api.compacting");
  TRY(agent.summarize(true));
  return agent.save();
}

// One request of an iteration. A conversation too long for the model loses old tool results, then
// its older part to a summary; pictures the model refuses are replaced by a note, once. Every try
// after the first is saved first, so the session file holds what was sent.
Result<Reply> send_shrinking(Agent& agent) {
  std::optional<Json> offered = agent.tools.empty() ? std::nullopt : std::optional<Json>(agent.tools);
  size_t trims = 0;
  bool compacted = false, stripped = false;
  for (;;) {
    auto reply = agent.send(offered);
    if (reply) return std::move(*reply);
    const Failure& failure = reply.error();
    switch (failure.kind) {
      case Failure::Kind::ContextOverflow: {
        bool trimmed = false;
        while (!trimmed && trims < std::size(kKeep)) trimmed = agent.trim_results(kKeep[trims++]);
        if (!trimmed) {
          if (compacted) return fail(failure.message);
          emit_type("api.compacting");
          TRY(agent.summarize(true));
          compacted = true;
        }
        break;
      }
      case Failure::Kind::ImagesRejected: {
        if (stripped || agent.messages.empty()) return fail(failure.message);
        size_t pictures = 0;
        for (Json& message : agent.messages) pictures += context::strip_images(message, agent.request.provider);
        stripped = true;
        if (pictures == 0) return fail(failure.message);
        break;
      }
      case Failure::Kind::Other:
        return fail(failure.message);
    }
    TRY(agent.save());
  }
}

}  // namespace

Status Agent::turn() {
  if (request.session_id) {
    std::error_code error;
    if (session_file.empty() || !std::filesystem::is_regular_file(session_file, error)) {
      emit_type("api.session_lost");
      return {};
    }
  } else {
    emit(Json{{"type", "api.session"}, {"id", session_id}});
  }
  emit(Json{{"type", "api.commands"},
            {"commands", Json::array({{{"name", "compact"},
                                       {"description", "Summarize the conversation to free up context"}}})}});
  if (request.command == "compact") {
    if (messages.empty()) {
      emit(Json{{"type", "api.text"}, {"delta", "There is nothing to compact yet."}});
      return {};
    }
    TRY(summarize(false));
    return save();
  }
  messages.push_back(user_message(user_content(request.text, request.images)));
  TRY(save());

  size_t continuations = 0;
  for (;;) {
    TRY(compact_if_due(*this));
    Reply reply = TRY(send_shrinking(*this));
    if (reply.tokens != 0) context = reply.tokens;
    messages.push_back(assistant_message(reply));
    bool calls_made = !reply.calls.empty();
    if (!calls_made) TRY(save());
    cut_off = reply.truncated;

    prefetch(reply.calls);
    bool ends_turn = false;
    for (const request::Call& asked : reply.calls) {
      CallResult result = call(asked);
      messages.push_back({{"role", "tool"}, {"tool_call_id", asked.id}, {"content", std::move(result.output)}});
      ends_turn = ends_turn || result.plan_proposed;
    }
    if (!opened_images.empty())
      messages.push_back(user_message(user_content(std::string(kOpenedImages), std::exchange(opened_images, {}))));
    if (calls_made) TRY(save());

    if (!drain(*this)) return {};
    if (TRY(apply_pending(*this))) {
      TRY(save());
      continue;
    }
    if (reply.truncated && !calls_made && continuations < kMaxContinuations) {
      messages.push_back(user_message(std::string(kContinue)));
      ++continuations;
      TRY(save());
      continue;
    }
    if (ends_turn || !calls_made) return {};
  }
}

void Agent::prefetch(const std::vector<request::Call>& calls) {
  // The leading calls that may run ahead; a call that may not keeps every later one in its place.
  struct Ahead {
    const request::Call* call;
    Json arguments;
    std::optional<Result<std::string>> result;
  };
  std::vector<Ahead> ahead;
  for (const request::Call& call : calls) {
    auto arguments = calls::read_arguments(call.arguments, cut_off);
    if (!arguments || !reads_alone(call.name, *arguments)) break;
    ahead.push_back({.call = &call, .arguments = std::move(*arguments), .result = std::nullopt});
  }
  if (ahead.size() < 2) return;

  // A few threads take the calls one after another. A call whose tool throws, or that no thread
  // came to because none could be started, gets no result here and runs in its turn.
  const std::filesystem::path folder = root;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < ahead.size();) {
      try {
        if (const auto& watching = probe()) watching(*ahead[i].call);
        ahead[i].result = tools::dispatch::run(ahead[i].call->name, ahead[i].arguments, folder);
      } catch (const std::exception&) {
      }
    }
  };
  std::vector<std::thread> threads;
  size_t wanted = std::min(loop::prefetch_bound(), ahead.size());
  for (size_t i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (std::thread& thread : threads) thread.join();
  for (Ahead& done : ahead)
    if (done.result) prefetched.insert_or_assign(done.call->id, std::move(*done.result));
}

bool Agent::trim_results(size_t keep) {
  std::vector<size_t> results;
  for (size_t i = 0; i < messages.size(); ++i)
    if (const std::string* role = json::text_at(messages[i], "role"); role && *role == "tool") results.push_back(i);
  size_t replaced_upto = keep == 0 ? results.size() : (results.size() <= keep ? 0 : results.size() - keep);
  bool replaced = false;
  for (size_t k = 0; k < replaced_upto; ++k) {
    Json& message = messages[results[k]];
    const std::string* content = json::text_at(message, "content");
    if (!content || content->size() <= kRemoved.size()) continue;
    message["content"] = kRemoved;
    replaced = true;
  }
  return replaced;
}

bool Agent::take_in(Json line) {
  const std::string* type = json::text_at(line, "type");
  if (!type) return false;
  if (*type == "steer" || *type == "compact") {
    pending.push_back(std::move(line));
  } else if (*type == "compactWindow") {
    const Json& window = json::member(line, "window");
    bool whole = window.is_number_unsigned() || (window.is_number_integer() && window.get<int64_t>() >= 0);
    request.compact_window = whole ? window.get<uint64_t>() : 0;
  } else {
    return false;
  }
  return true;
}

}  // namespace turn
}  // namespace quorbelin::harness::agent
