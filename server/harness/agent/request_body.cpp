// What a model request sends: the URL, the headers and the body with its messages and cache marks.
#include <nlohmann/json.hpp>

#include <string>

#include "base/json_members.h"
#include "base/unicode.h"
#include "harness/agent/request_steps.h"

namespace quorbelin::harness::agent::request {

namespace {

// The prompt-cache mark that Anthropic models read through OpenRouter.
const Json& cache_mark() {
  // Built once on first use and handed out by reference; callers copy it into what they mark.
  static const Json mark = {{"type", "ephemeral"}};
  return mark;
}

// Sets `key` of an object, keeping its members in ascending order of their names, which is the
// order every object the agent builds or keeps is written in.
void set_sorted(Json& object, const std::string& key, Json value) {
  // A key already present keeps its place and only changes its value, so the order holds without a
  // rebuild.
  if (auto found = object.find(key); found != object.end()) {
    *found = std::move(value);
    return;
  }
  // Otherwise the object is rebuilt member by member and the key goes in before the first greater
  // name: "cache_control" added to {"text","type"} comes out first. This relies on the members
  // being sorted already.
  Json out = Json::object();
  bool placed = false;
  for (auto& [name, member] : object.items()) {
    if (!placed && key < name) {
      out[key] = std::move(value);
      placed = true;
    }
    out[name] = std::move(member);
  }
  // Reached with the key unplaced when no name is greater, which includes an empty object.
  if (!placed) out[key] = std::move(value);
  object = std::move(out);
}

bool is_type(const Json& part, std::string_view type) {
  const std::string* t = json::text_at(part, "type");
  return t && *t == type;
}

// A message the cache mark may go on: it has text.
bool has_text(const Json& message) {
  const Json& content = json::member(message, "content");
  // An empty string does not count as text, so the search in `body_of` moves on to an earlier
  // message.
  if (content.is_string()) return !content.get_ref<const std::string&>().empty();
  if (!content.is_array()) return false;
  for (const Json& part : content)
    if (is_type(part, "text")) return true;
  return false;
}

// The members are added in ascending order by hand, the order `set_sorted` keeps.
Json text_part(std::string_view text, const Json& mark) {
  Json part = Json::object();
  part["cache_control"] = mark;
  part["text"] = text;
  part["type"] = "text";
  return part;
}

void write_system(std::string& out, std::string_view system, bool marks) {
  Json message = Json::object();
  if (marks)
    message["content"] = Json::array({text_part(system, cache_mark())});
  else
    message["content"] = system;
  message["role"] = "system";
  json::write_to(out, message);
}

}  // namespace

void mark_text(Json& message, const Json& mark) {
  if (!message.is_object()) return;
  auto content = message.find("content");
  if (content == message.end()) return;
  if (content->is_array()) {
    // Walks from the end, so the first text part met is the last one of the message; parts after
    // it, such as a picture, stay unmarked.
    for (auto part = content->rbegin(); part != content->rend(); ++part) {
      if (!is_type(*part, "text")) continue;
      if (part->is_object()) set_sorted(*part, "cache_control", mark);
      return;
    }
    return;
  }
  // The new array is complete before it is assigned, so the view into the old string is still good
  // while `text_part` copies it.
  if (content->is_string() && !content->get_ref<const std::string&>().empty())
    *content = Json::array({text_part(content->get_ref<const std::string&>(), mark)});
}

// Only the URL is lowered before the search; the model prefix is compared as written, so
// "Anthropic/claude-x" gets no marks.
Service service_of(std::string_view base_url, std::string_view model) {
  std::string lowered = unicode::lower_ascii(base_url);
  Service service;
  service.openrouter = lowered.find(kOpenRouterHost) != std::string::npos;
  service.openai = lowered.find(kOpenAiHost) != std::string::npos;
  service.marks = service.openrouter && model.size() >= 10 && model.starts_with("anthropic/");
  return service;
}

std::string url_of(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

system::http::Headers headers_of(const Connection& connection, const Service& service) {
  system::http::Headers headers{{"Content-Type", "application/json"}};
  if (connection.api_key) headers.emplace_back("Authorization", "Bearer " + *connection.api_key);
  if (service.openrouter) headers.emplace_back("x-session-id", connection.session_id);
  // The person's headers come on top of these, never in their place.
  headers.insert(headers.end(), connection.headers.begin(), connection.headers.end());
  return headers;
}

// Without a user message the result is 0, the same as for a user message at the start; as
// `reasoning_from`, 0 drops no reasoning.
size_t last_user(const std::vector<Json>& history) {
  for (size_t i = history.size(); i-- > 0;) {
    const std::string* role = json::text_at(history[i], "role");
    if (role && *role == "user") return i;
  }
  return 0;
}

bool holds_image(const std::vector<Json>& history) {
  for (const Json& message : history) {
    const Json& content = json::member(message, "content");
    if (!content.is_array()) continue;
    for (const Json& part : content)
      if (is_type(part, "image_url")) return true;
  }
  return false;
}

// Writes the outer object as text, so the history can go out without being gathered into one JSON
// value first.
std::string body_of(const Connection& connection, const Service& service, std::string_view system,
                    const std::vector<Json>& history, const std::optional<Json>& tools, size_t reasoning_from) {
  std::string out = "{\"model\":";
  json::write_to(out, connection.model);
  out += ",\"messages\":[";
  write_system(out, system, service.marks);

  // The last history message with text takes the mark. It stays empty if there is none, and then
  // equals no index below.
  std::optional<size_t> target;
  if (service.marks)
    for (size_t i = history.size(); i-- > 0;)
      if (has_text(history[i])) {
        target = i;
        break;
      }
  for (size_t i = 0; i < history.size(); ++i) {
    const Json& message = history[i];
    bool drop = i < reasoning_from && message.is_object() && message.contains("reasoning_content");
    bool mark = target == i;
    // The system message is already in the array, so each history message can start with a comma.
    out += ',';
    // Messages are copied only when something in them changes; the rest are written as they are.
    if (!drop && !mark) {
      json::write_to(out, message);
      continue;
    }
    // The history belongs to the caller and keeps its reasoning and unmarked content; only this
    // copy is changed.
    Json copy = message;
    if (drop) copy.erase("reasoning_content");
    if (mark) mark_text(copy, cache_mark());
    json::write_to(out, copy);
  }
  // A streamed reply carries a usage report only when it is asked for with "include_usage".
  out += "],\"stream\":true,\"stream_options\":{\"include_usage\":true}";
  if (tools) {
    out += ",\"tools\":";
    // One mark on the last tool is enough, since a cache mark covers the prompt up to where it
    // stands.
    if (service.marks && tools->is_array() && !tools->empty() && tools->back().is_object()) {
      Json marked = *tools;
      set_sorted(marked.back(), "cache_control", cache_mark());
      json::write_to(out, marked);
    } else {
      json::write_to(out, *tools);
    }
  }
  if (connection.effort) {
    out += ",\"reasoning_effort\":";
    json::write_to(out, *connection.effort);
  }
  if (service.openai) {
    out += ",\"prompt_cache_key\":";
    json::write_to(out, connection.session_id);
  }
  out += '}';
  return out;
}

}  // namespace quorbelin::harness::agent::request
