// One OpenCode turn inside the bridge: server, session, configuration, the first request and the
// loop that forwards steering and answers until the session's execution has ended.
#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "provider/members.h"
#include "provider/opencode/bridge/bridge.h"

namespace quorbelin::provider::opencode::bridge {

namespace {

using members::member;

// The bridge's own entry among the session's instructions.
constexpr std::string_view kInstructions = "quorbelin-system-prompt";

std::string session_path(const std::string& session) { return "/api/session/" + segment(session); }

// The string items of an array; none for anything else.
std::vector<std::string> texts(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& item : value)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The session to work in: resumed or new. None when the saved session is gone (the caller
// reports that and ends the turn without prompting).
Result<std::optional<std::string>> open_session(const Api& api, const Request& request) {
  auto model = model_ref(request);
  if (request.session_id) {
    const std::string& id = *request.session_id;
    std::string path = session_path(id);
    Exchange found = api.exchange("GET", path);
    // Only the server's word that the session does not exist loses it; a server that is slow
    // or failing must not cut the conversation from its history.
    if (!found.failure && found.status == 404) return std::optional<std::string>();
    TRY(read(path, found));
    if (model) TRY(api.post(path + "/model", Json{{"model", *model}}));
    TRY(api.post(path + "/agent", Json{{"agent", request.agent}}));
    return std::optional<std::string>(id);
  }
  Json body{{"agent", request.agent}, {"location", {{"directory", request.root}}}};
  if (model) body["model"] = *model;
  Json reply = TRY(api.post("/api/session", body));
  const std::string* id = members::text_at(member(reply, "data"), "id");
  if (!id) return fail("OpenCode did not return a session");
  emit(Json{{"type", "bridge.session"}, {"sessionID", *id}});
  return std::optional<std::string>(*id);
}

void configure(const Api& api, const Request& request, const std::string& session) {
  std::string path = "/api/experimental/session/" + segment(session) + "/instructions/entries/" +
                     std::string(kInstructions);
  if (request.system_prompt) {
    Json body{{"value", *request.system_prompt}};
    if (auto put = api.send("PUT", path, &body); !put)
      log_error("OpenCode did not take the system prompt: " + put.error());
  } else {
    (void)api.send("DELETE", path, nullptr);  // an entry left by an earlier turn; none is fine too
  }
}

// The turn's first request: the prompt, a known slash command or a compaction.
Status send(const Api& api, const Request& request, const std::string& session, const Timing& timing) {
  std::vector<std::string> names;
  bool compact = request.command && request.command->name == "compact";
  if (!request.command || compact) {
    std::thread([api, poll = timing.command_poll] { commands(api, poll); }).detach();
  } else {
    names = commands(api, timing.command_poll);
  }
  std::string base = session_path(session);
  if (compact) {
    TRY(api.post(base + "/compact", Json::object()));
  } else if (request.command && std::find(names.begin(), names.end(), request.command->name) != names.end()) {
    TRY(api.post(base + "/command", Json{{"name", request.command->name}, {"text", request.command->text}}));
  } else {
    TRY(api.post(base + "/prompt", prompt_body(request.text, request.files)));
  }
  return {};
}

struct Loop {
  bool done = false;
  bool compacting = false;
  std::set<std::string> pending;  // inbox ids of accepted steering messages not yet delivered
};

// One input line from the application.
void command(const Api& api, const std::string& session, std::string_view text, Loop& loop) {
  auto line = json::parse(text);
  if (!line) return;
  auto kind = input_kind(*line);
  if (!kind) return;
  std::string request_id = segment(members::text_or(*line, "requestID"));
  std::string base = session_path(session);
  auto unchanged = [&](std::string_view key) { return member(*line, key); };
  if (*kind == InputKind::Steer) {
    auto reply = api.post(base + "/prompt", prompt_body(members::text_or(*line, "text"), texts(member(*line, "files"))));
    if (!reply) {
      emit(Json{{"type", "bridge.steer_rejected"}, {"message", reply.error()}});
      return;
    }
    if (const std::string* inbox = members::text_at(member(*reply, "data"), "id")) loop.pending.insert(*inbox);
    return;
  }
  Result<Json> reply;
  switch (*kind) {
    case InputKind::Permission:
      reply = api.post(base + "/permission/" + request_id + "/reply", Json{{"decision", unchanged("decision")}});
      break;
    case InputKind::Question:
      reply = api.post(base + "/question/" + request_id + "/reply", Json{{"answers", unchanged("answers")}});
      break;
    case InputKind::QuestionReject:
      reply = api.post(base + "/question/" + request_id + "/reject", Json::object());
      break;
    case InputKind::Form:
      reply = api.post(base + "/form/" + request_id + "/reply", Json{{"answer", unchanged("answer")}});
      break;
    case InputKind::FormCancel:
      reply = api.send("DELETE", base + "/form/" + request_id, nullptr);
      break;
    case InputKind::Interrupt:
      reply = api.post(base + "/interrupt", Json::object());
      break;
    case InputKind::Steer:
      return;
  }
  if (!reply) log_error(reply.error());
}

Status loop(const Api& api, const std::string& session, Receiver& receiver) {
  Loop state;
  for (;;) {
    auto next = receiver.recv();
    if (!next) return fail("OpenCode's event stream closed");
    Msg msg = std::move(*next);
    if (auto* input = std::get_if<Msg::Input>(&msg.value)) {
      command(api, session, input->line, state);
    } else if (auto* delivered = std::get_if<Msg::Delivered>(&msg.value)) {
      if (state.pending.erase(delivered->inbox_id) > 0) {
        emit(Json{{"type", "bridge.steered"}});
        state.done = false;
      }
    } else if (std::holds_alternative<Msg::Done>(msg.value)) {
      state.done = true;
      if (state.pending.empty() && !state.compacting) return {};
    } else if (auto* compacting = std::get_if<Msg::Compacting>(&msg.value)) {
      state.compacting = compacting->running;
      if (!state.compacting && state.done && state.pending.empty()) return {};
    } else {
      return fail("OpenCode's event stream closed");
    }
  }
}

}  // namespace

std::optional<Json> model_ref(const Request& request) {
  if (!request.model) return std::nullopt;
  size_t slash = request.model->find('/');
  if (slash == std::string::npos) return std::nullopt;
  Json ref{{"id", request.model->substr(slash + 1)}, {"providerID", request.model->substr(0, slash)}};
  if (request.effort) ref["variant"] = *request.effort;
  return ref;
}

// The last component of a path as a file name, the way paths are taken apart: trailing "/" and
// "." components do not count; none for "", "/" and a path ending in "..".
static std::optional<std::string_view> file_name(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

Json prompt_body(std::string_view text, const std::vector<std::string>& files) {
  Json list = Json::array();
  for (const auto& file : files) {
    auto name = file_name(file);
    list.push_back(Json{{"name", name ? Json(utf8::make_valid(*name)) : Json()}, {"uri", "file://" + file}});
  }
  return Json{{"delivery", "steer"}, {"files", list}, {"text", std::string(text)}};
}

std::vector<std::string> commands(const Api& api, std::chrono::milliseconds poll) {
  auto start = std::chrono::steady_clock::now();
  Json list = Json::array();
  for (;;) {
    auto reply = api.get("/api/command");
    if (!reply) return {};
    if (const Json& data = member(*reply, "data"); data.is_array()) list = data;
    if (!list.empty() || std::chrono::steady_clock::now() - start > poll) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  emit(Json{{"type", "bridge.commands"}, {"commands", list}});
  std::vector<std::string> names;
  for (const auto& item : list)
    if (const std::string* name = members::text_at(item, "name")) names.push_back(*name);
  return names;
}

Status turn(const Request& request, const Sender& sender, Receiver& receiver, const Timing& timing) {
  std::string password = make_password();
  auto server = TRY(Server::start(request, password, timing.start_wait));
  Api api = Api::make(server->address(), password, timing.request_limit);
  auto session = TRY(open_session(api, request));
  if (!session) {
    emit(Json{{"type", "bridge.session_lost"}});
    return {};
  }
  Json permissions{{"permissions", request.permissions}};
  TRY(api.send("PATCH", session_path(*session), &permissions));
  configure(api, request, *session);
  TRY(events(api, *session, request.compact_window, sender));
  TRY(send(api, request, *session, timing));
  return loop(api, *session, receiver);
}

}  // namespace quorbelin::provider::opencode::bridge
