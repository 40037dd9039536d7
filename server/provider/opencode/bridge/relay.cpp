// The server's event stream: opened once per turn, read on a thread of its own, and relayed line
// by line for the turn's session.
#include <curl/curl.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/utf8.h"
#include "provider/members.h"
#include "provider/opencode/bridge/bridge.h"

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
  if (!line.starts_with("data:")) return out;
  auto parsed = json::parse(unicode::trim(line.substr(5)));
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
  CURL* curl = nullptr;
  bool answered = false;   // the head (or a failure) was reported to the opener
  bool streaming = false;  // the head was a success: the body is the stream
  std::string pending;  // bytes after the last line feed
  Relay relay;
  Sender sender;
  bool broken = false;  // a line that is not UTF-8 ends the stream

  void deliver(std::string_view line) {
    if (!utf8::is_valid(line)) {
      broken = true;
      return;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto out = relay.line(line);
    for (auto& msg : out.before) sender->send(std::move(msg));
    if (out.event) emit(*out.event);
    for (auto& msg : out.after) sender->send(std::move(msg));
  }
};

// Longer event lines than this are not events the bridge can relay whole; the stream is given up.
constexpr size_t kMaxLine = 64u << 20;

// The head is judged as soon as its blank line is in, before any body byte: a stream that stays
// silent must not keep the turn from learning that it was opened (or refused).
size_t on_head(char* data, size_t size, size_t count, void* target) {
  auto* stream = static_cast<Stream*>(target);
  std::string_view line(data, size * count);
  if ((line != "\r\n" && line != "\n") || stream->answered) return size * count;
  long status = 0;
  curl_easy_getinfo(stream->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return size * count;  // an interim head; the real one follows
  stream->answered = true;
  if (status < 200 || status > 299) {
    stream->opened.set_value(fail("OpenCode's event stream answered " + status_text(status)));
    return 0;
  }
  stream->streaming = true;
  stream->opened.set_value(Result<void>{});
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* target) {
  auto* stream = static_cast<Stream*>(target);
  stream->pending.append(data, size * count);
  size_t start = 0;
  for (size_t feed; (feed = stream->pending.find('\n', start)) != std::string::npos; start = feed + 1) {
    stream->deliver(std::string_view(stream->pending).substr(start, feed - start));
    if (stream->broken) return 0;
  }
  stream->pending.erase(0, start);
  if (stream->pending.size() > kMaxLine) return 0;
  return size * count;
}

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
  std::string url = api.base_url + "/api/event";
  std::string auth = "Authorization: " + api.authorization;

  std::thread([stream, url, auth] {
    CURL* curl = curl_easy_init();
    if (!curl) {
      stream->opened.set_value(fail(std::string("OpenCode's event stream failed: the HTTP client could not be set up")));
      return;
    }
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, "Accept: text/event-stream");
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_head);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, stream.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, stream.get());
    stream->curl = curl;
    CURLcode code = curl_easy_perform(curl);
    if (!stream->answered) {
      stream->answered = true;
      std::string why = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
      stream->opened.set_value(fail("OpenCode's event stream failed: " + why));
    } else if (stream->streaming) {
      // A last line without its line feed still counts.
      if (!stream->broken && !stream->pending.empty()) stream->deliver(stream->pending);
      stream->sender->send(Msg{Msg::Closed{}});
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }).detach();

  return opened.get();
}

}  // namespace quorbelin::provider::opencode::bridge
