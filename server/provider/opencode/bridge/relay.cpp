// The server's event stream: opened once per turn, read on a thread of its own, and relayed line
// by line for the turn's session.
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "provider/members.h"
#include "provider/opencode/bridge/bridge.h"
#include "system/http.h"
#include "system/sse.h"

namespace quorbelin::provider::opencode::bridge {

namespace {

using members::member;
using members::text_at;

// The session an event belongs to: "data"."sessionID", else "data"."form"."sessionID" (forms).
const std::string* session_of(const Json& event) {
  const Json& data = member(event, "data");
  if (const std::string* id = text_at(data, "sessionID")) return id;
  return text_at(member(data, "form"), "sessionID");
}

}  // namespace

Relay::Relay(std::string session, uint64_t compact_window, Compact compact)
    : session_(std::move(session)), window_(compact_window), compact_(std::move(compact)) {}

void Relay::check_compaction(const Json& data, Outcome& out) {
  if (window_ == 0 || compacting_) return;
  const Json& tokens = member(data, "tokens");
  const Json& cache = member(tokens, "cache");
  uint64_t sum = 0;
  for (const Json* count : {&member(tokens, "input"), &member(cache, "read"), &member(cache, "write"),
                            &member(tokens, "output"), &member(tokens, "reasoning")}) {
    uint64_t n = members::count(*count);
    sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;
  }
  if (sum < window_) return;
  if (auto asked = compact_(); !asked) {
    log_error(asked.error());
    return;
  }
  compacting_ = true;
  out.before.push_back(Msg{Msg::Compacting{true}});
}

Relay::Outcome Relay::line(std::string_view line) {
  Outcome out;
  auto payload = system::sse::data(line);
  if (!payload) return out;
  auto parsed = json::parse(*payload);
  if (!parsed || !parsed->is_object()) return out;
  Json event = std::move(*parsed);
  const std::string* session = session_of(event);
  if (!session || *session != session_) return out;

  std::string type = members::text_or(event, "type");
  std::string id = members::text_or(member(event, "data"), "id");
  auto tool = tools_.find(id);
  Json& data = event["data"];  // an object: it holds the session
  if (type == "session.tool.input.started") {
    tools_.insert_or_assign(id, Tool{members::text_or(data, "name"), Json()});
    return out;
  }
  if (type == "session.tool.called") {
    if (tool == tools_.end()) tool = tools_.emplace(id, Tool{}).first;
    tool->second.input = member(data, "input");
    data["name"] = tool->second.name;
  } else if (type == "session.tool.success" || type == "session.tool.failed") {
    if (tool != tools_.end()) {
      data["name"] = std::move(tool->second.name);
      data["input"] = std::move(tool->second.input);
      tools_.erase(tool);
    }
  } else if (type == "session.step.ended") {
    check_compaction(data, out);
  } else if (type == "session.compaction.ended" || type == "session.compaction.failed") {
    if (compacting_) {
      compacting_ = false;
      out.before.push_back(Msg{Msg::Compacting{false}});
    }
  } else if (type == "session.inbox.delivered") {
    if (const std::string* inbox = text_at(data, "inboxID")) out.before.push_back(Msg{Msg::Delivered{*inbox}});
  }
  if (type.starts_with("session.execution.") && type != "session.execution.started")
    out.after.push_back(Msg{Msg::Done{}});
  out.event = std::move(event);
  return out;
}

namespace {

// The stream's state, owned by the transfer on the relay thread.
struct Stream {
  std::promise<Result<void>> opened;  // fulfilled once the head (or a failure) is known
  bool answered = false;   // the head (or a failure) was reported to the opener
  bool streaming = false;  // the head was a success: the body is the stream
  system::sse::Lines lines;
  Relay relay;
  Sender sender;
  bool broken = false;  // a line that is not UTF-8, or one too long, ends the stream

  bool deliver(std::string_view line) {
    if (!utf8::is_valid(line)) {
      broken = true;
      return false;
    }
    auto out = relay.line(line);
    for (auto& msg : out.before) sender.send(std::move(msg));
    if (out.event) emit(*out.event);
    for (auto& msg : out.after) sender.send(std::move(msg));
    return true;
  }

  // The head is judged as soon as it is in, before any body byte: a stream that stays silent must
  // not keep the turn from learning that it was opened (or refused).
  bool head(const system::http::Response& reply) {
    answered = true;
    if (reply.status < 200 || reply.status > 299) {
      opened.set_value(fail("OpenCode's event stream answered " + system::http::status_text(reply.status)));
      return false;
    }
    streaming = true;
    opened.set_value(Result<void>{});
    return true;
  }

  bool body(std::string_view piece) {
    if (!lines.feed(piece, [this](std::string_view line) { return deliver(line); })) return false;
    if (lines.held() > kMaxLine) broken = true;
    return !broken;
  }

  // Longer event lines than this are not events the bridge can relay whole; the stream is given up.
  static constexpr size_t kMaxLine = 64u << 20;
};

}  // namespace

Status events(const Api& api, const std::string& session, uint64_t compact_window, const Sender& sender) {
  Api compact_api = api;
  std::string compact_path = "/api/session/" + segment(session) + "/compact";
  auto stream = std::make_shared<Stream>(Stream{
      .relay = Relay(session, compact_window,
                     [compact_api, compact_path]() -> Status {
                       TRY(compact_api.post(compact_path, Json::object()));
                       return {};
                     }),
      .sender = sender,
  });
  auto opened = stream->opened.get_future();
  system::http::Request request{
      .url = api.base_url + "/api/event",
      .headers = {{"Authorization", api.authorization}, {"Accept", "text/event-stream"}},
      .direct = true,  // the server is on the loopback address: no proxy
  };

  std::thread([stream, request = std::move(request)]() mutable {
    request.on_head = [&](const system::http::Response& head) { return stream->head(head); };
    request.on_body = [&](std::string_view piece) { return stream->body(piece); };
    auto reply = system::http::send(request);
    if (!stream->answered) {
      stream->answered = true;
      std::string why = reply ? std::string("no reply") : reply.error();
      stream->opened.set_value(fail("OpenCode's event stream failed: " + why));
    } else if (stream->streaming) {
      // A last line without its line feed still counts.
      if (!stream->broken) stream->lines.finish([&](std::string_view line) { return stream->deliver(line); });
      stream->sender.send(Msg{Msg::Closed{}});
    }
  }).detach();

  return opened.get();
}

}  // namespace quorbelin::provider::opencode::bridge
