#include "harness/agent/turn.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "base/record.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "harness/agent/input.h"
#include "harness/agent/prompt.h"
#include "harness/tools/describe.h"
#include "provider/members.h"
#include "system/fs.h"
#include "system/lines.h"

namespace turn = quorbelin::harness::agent::turn;

template <>
struct quorbelin::json::RecordInfo<turn::ImageIn> {
  static constexpr std::string_view name = "ImageIn";
  static constexpr auto fields = std::make_tuple(required("data", &turn::ImageIn::data),
                                                 required("mediaType", &turn::ImageIn::media_type));
};
QUORBELIN_RECORD_DEF(turn::ImageIn);

template <>
struct quorbelin::json::RecordInfo<turn::Vision> {
  static constexpr std::string_view name = "Vision";
  static constexpr auto fields =
      std::make_tuple(required("baseUrl", &turn::Vision::base_url), field("apiKey", &turn::Vision::api_key),
                      field("headers", &turn::Vision::headers), required("model", &turn::Vision::model),
                      required("provider", &turn::Vision::provider));
};
QUORBELIN_RECORD_DEF(turn::Vision);

template <>
struct quorbelin::json::RecordInfo<turn::Request> {
  using R = turn::Request;
  static constexpr std::string_view name = "Request";
  static constexpr auto fields = std::make_tuple(
      required("baseUrl", &R::base_url), field("apiKey", &R::api_key), field("headers", &R::headers),
      required("model", &R::model), required("provider", &R::provider), required("root", &R::root),
      required("sessionsDir", &R::sessions_dir), field("sessionId", &R::session_id),
      required("text", &R::text), field("images", &R::images), required("imagesOk", &R::images_ok),
      field("vision", &R::vision), required("mode", &R::mode), required("plan", &R::plan),
      field("effort", &R::effort), field("compactWindow", &R::compact_window),
      field("instructions", &R::instructions), field("systemPrompt", &R::system_prompt),
      field("command", &R::command), field("mcpTools", &R::mcp_tools), field("hooks", &R::hooks));
};
QUORBELIN_RECORD_DEF(turn::Request);

namespace quorbelin::harness::agent::turn {

namespace {

// ---- the request line ---------------------------------------------------------------------------

// Keys the application may write as null for "none" although the record holds a plain value: read
// as missing.
constexpr std::string_view kNullMeansNone[] = {"headers",      "images",   "compactWindow",
                                               "systemPrompt", "mcpTools", "hooks"};

// Where a member of the line's object stands: the offset of its key and of its value.
struct Place {
  size_t key = 0;
  size_t value = 0;
};

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
    ++at;
  return at;
}

// The offset just past the string that opens at `at`.
size_t skip_string(std::string_view text, size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\')
      ++at;
    else if (text[at] == '"')
      return at + 1;
  }
  return text.size();
}

// The offset just past the value that starts at `at`.
size_t skip_value(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    size_t depth = 0;
    while (at < text.size()) {
      char c = text[at];
      if (c == '"') {
        at = skip_string(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return at + 1;
      }
      ++at;
    }
    return at;
  }
  while (at < text.size() && std::string_view(",}] \t\r\n").find(text[at]) == std::string_view::npos) ++at;
  return at;
}

// The places of the members of the object `text` holds (text that parsed as an object), in order,
// and the offset of its closing brace.
std::pair<std::vector<Place>, size_t> places(std::string_view text) {
  std::vector<Place> out;
  size_t at = skip_space(text, 0) + 1;  // past "{"
  for (;;) {
    at = skip_space(text, at);
    if (at >= text.size() || text[at] == '}') return {out, at};
    if (text[at] == ',') at = skip_space(text, at + 1);
    Place place{.key = at};
    at = skip_space(text, skip_string(text, at));
    place.value = skip_space(text, at + 1);  // past ":"
    at = skip_value(text, place.value);
    out.push_back(place);
  }
}

std::string position(std::string_view text, size_t offset) {
  size_t line = 1, column = 0;
  for (size_t i = 0; i <= offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("at line {} column {}", line, column);
}

// The record reader's error with every piece of the value left out: what was wrong and what was
// expected stay, the value (which could be a key) goes.
std::string without_value(const std::string& error) {
  if (error.starts_with("missing field `") || error.starts_with("duplicate field `")) return error;
  std::string what = error.starts_with("invalid type")      ? "invalid type"
                     : error.starts_with("unknown variant") ? "unknown variant"
                                                            : "invalid value";
  // The expected part is the reader's own text and ends the error; the value stands before it.
  size_t expected = error.rfind(", expected ");
  return expected == std::string::npos ? what : what + error.substr(expected);
}

// Whether the member `index` of `members` is a null that counts as missing: a key of
// kNullMeansNone given once.
bool null_as_missing(const Json::object_t& members, size_t index) {
  const auto& [key, value] = *(members.begin() + static_cast<std::ptrdiff_t>(index));
  if (!value.is_null() ||
      std::find(std::begin(kNullMeansNone), std::end(kNullMeansNone), key) == std::end(kNullMeansNone))
    return false;
  return std::count_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; }) == 1;
}

// Why `line` (whose JSON is `value`) is no request, naming the key and where it stands.
std::string describe(std::string_view line, const Json& value, const std::string& error) {
  if (!value.is_object()) return without_value(error) + " " + position(line, skip_space(line, 0));
  const auto& members = *value.get_ptr<const Json::object_t*>();
  auto [at, end] = places(line);
  // A request with every field at its default reads; with one member put in, it fails exactly when
  // that member does.
  static const Json base = json::to_value(Request{});
  std::vector<std::string> keys;
  for (size_t i = 0; i < members.size() && i < at.size(); ++i) {
    const auto& [key, member] = *(members.begin() + static_cast<std::ptrdiff_t>(i));
    if (error == fmt::format("duplicate field `{}`", key) &&
        std::find(keys.begin(), keys.end(), key) != keys.end())
      return error + " " + position(line, at[i].key);
    keys.push_back(key);
    if (null_as_missing(members, i)) continue;
    Json probe = base;
    probe[key] = member;
    if (auto read = json::from_value<Request>(probe); !read)
      return fmt::format("{} in `{}` {}", without_value(read.error()), key, position(line, at[i].value));
  }
  return without_value(error) + " " + position(line, end);
}

}  // namespace

Result<Request> read_request(std::string_view line) { return read_request(line, json::parse(line)); }

Result<Request> read_request(std::string_view line, const Result<Json>& value) {
  if (!value) return fail(value.error());
  Json readable = *value;
  if (readable.is_object()) {
    // A key written as null for "none" counts as missing (given once; twice is refused below).
    const auto& members = *value->get_ptr<const Json::object_t*>();
    Json::object_t kept;
    for (size_t i = 0; i < members.size(); ++i)
      if (!null_as_missing(members, i)) kept.push_back(*(members.begin() + static_cast<std::ptrdiff_t>(i)));
    *readable.get_ptr<Json::object_t*>() = std::move(kept);
  }
  auto request = json::from_value<Request>(readable);
  if (!request) return fail(describe(line, *value, request.error()));
  return request;
}

// ---- events -------------------------------------------------------------------------------------

namespace {

void emit_error(const std::string& message) {
  emit(Json{{"type", "api.error"}, {"message", message}});
}

}  // namespace

void emit(const Json& value) { system::lines::emit(value); }

// ---- the session --------------------------------------------------------------------------------

bool plain_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

namespace {

// Why the text of a session file is no session; none when it is one.
std::optional<std::string> session_problem(const Result<Json>& session) {
  if (!session) return session.error();
  if (!json::member(*session, "messages").is_array()) return "\"messages\" is not a list";
  return std::nullopt;
}

// Loads the conversation of `agent.session_file`. A file that exists but holds no session is kept
// beside it as "<id>.json.bad" before the turn's first save writes over it.
void load(Agent& agent) {
  auto bytes = system::fs::read_existing(agent.session_file);
  if (!bytes || !*bytes) return;
  auto session = json::parse(**bytes);
  if (auto problem = session_problem(session)) {
    (void)system::fs::set_aside(agent.session_file, **bytes, *problem);
    return;
  }
  for (const Json& message : (*session)["messages"]) agent.messages.push_back(message);
  agent.context = provider::members::count(json::member(*session, "context"));
}

}  // namespace

Agent Agent::open(Request request, channel::Receiver<Json> input) {
  Agent agent{.input = std::move(input), .request = std::move(request)};
  agent.root = agent.request.root;
  agent.session_id = agent.request.session_id ? *agent.request.session_id : uuid::v4();
  // Joined only when it is a plain name: "../x" or "/etc/x" would reach files outside the folder.
  if (plain_session_id(agent.session_id))
    agent.session_file = std::filesystem::path(agent.request.sessions_dir) / (agent.session_id + ".json");
  if (agent.request.session_id && !agent.session_file.empty()) load(agent);
  // The built-in tools for the turn's plan flag, then the turn's MCP tools.
  agent.tools = harness::tools::describe::definitions(agent.request.plan);
  for (const McpTool& tool : agent.request.mcp_tools)
    agent.tools.push_back(
        {{"type", "function"},
         {"function",
          {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
  return agent;
}

Status Agent::save() const {
  Json session = Json::object();
  session["context"] = context;
  session["messages"] = Json(messages);
  session["model"] = request.model;
  return system::fs::write_private(session_file, json::write(session));
}

request::Connection Agent::connection() const {
  request::Connection c;
  c.base_url = request.base_url;
  c.api_key = request.api_key;
  for (const auto& [name, value] : request.headers) c.headers.emplace_back(name, value);
  c.model = request.model;
  c.provider = request.provider;
  c.effort = request.effort;
  c.images_ok = request.images_ok;
  c.session_id = session_id;
  return c;
}

std::expected<request::Reply, request::Failure> Agent::send(const std::optional<Json>& offered,
                                                            std::optional<size_t> reasoning_from) {
  static const request::Emit kEvents(&emit, &system::lines::emit_delta);
  return request::send(connection(), system, messages, offered, reasoning_from, quiet, kEvents);
}

int run() {
  // The application may stop reading; a failed write of an event is then ignored, not fatal.
  ::signal(SIGPIPE, SIG_IGN);
  auto lines = std::make_shared<input::Lines>(STDIN_FILENO);
  auto first = lines->next();
  if (!first || !utf8::is_valid(*first)) {
    emit_error("The API agent got no turn");
    return 1;
  }
  auto value = json::parse(*first);
  if (value && value->is_object()) {
    if (const std::string* error = json::text_at(*value, "error")) {
      emit_error(*error);
      return 1;
    }
  }
  auto request = read_request(*first, value);
  if (!request) {
    emit_error("Bad turn for the API agent: " + request.error());
    return 1;
  }
  auto [to_agent, from_input] = channel::unbounded<Json>();
  input::start(lines, std::move(to_agent));
  Agent agent = Agent::open(std::move(*request), std::move(from_input));
  agent.system = prompt::system_prompt(agent.request, agent.root);
  if (auto done = agent.turn(); !done) {
    emit_error(done.error());
    return 1;
  }
  return 0;
}

}  // namespace quorbelin::harness::agent::turn
