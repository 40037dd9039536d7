/*
 * Turns the page's call text into a WireCall and an answer back into text, builds the drag events'
 * payloads, decides navigations and keeps the two lists of file paths. call_id reads only the
 * start of the text, so it can still name the call to answer when parse_call fails. Both ways of
 * writing a success share one head. PreviewScope and SavePaths each guard their list with their
 * own mutex.
 */
#include "shell/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "acl.h"
#include "assets.h"
#include "config.h"
#include "shell/bridge.h"

namespace quorbelin::desktop::shell {

// Compares a fixed prefix instead of parsing JSON: text starting {"id":7, gives 7, while a space
// after the colon or another key in front gives nullopt.
std::optional<uint64_t> call_id(std::string_view text) {
  constexpr std::string_view kHead = "{\"id\":";
  if (!text.starts_with(kHead)) return std::nullopt;
  std::string_view rest = text.substr(kHead.size());
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  // The end is compared before *end is read, which keeps the read inside the text. Requiring the
  // comma rejects 7.5 and digits that stop where the text does; a number too large for 64 bits is
  // reported through ec.
  if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != ',') return std::nullopt;
  return id;
}

Result<WireCall> parse_call(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return fail("A call must be one JSON object");
  WireCall call;
  auto id = value->find("id");
  // Negative and fractional ids fail here, so the conversion to uint64_t below loses nothing.
  if (id == value->end() || !id->is_number_unsigned()) return fail("A call needs a numeric id");
  call.id = id->get<uint64_t>();
  auto cmd = value->find("cmd");
  if (cmd == value->end() || !cmd->is_string()) return fail("A call needs a command name");
  call.cmd = cmd->get<std::string>();
  auto args = value->find("args");
  if (args == value->end() || !args->is_object()) return fail("A call's arguments must be a JSON object");
  call.args = std::move(*args);
  return call;
}

namespace {

// The success reply up to its value, which is written after it and closed with '}': placing the
// value in a reply object would copy the whole value first, and the thread list of a long-used
// installation runs to megabytes.
std::string success_head(uint64_t id) { return fmt::format(R"({{"id":{},"ok":true,"value":)", id); }

}  // namespace

std::string reply_text(uint64_t id, const Answer& answer) {
  if (!answer) return json::write(Json{{"id", id}, {"ok", false}, {"error", answer.error()}});
  std::string text = success_head(id);
  json::write_to(text, *answer);
  text.push_back('}');
  return text;
}

// The value text is inserted unchecked, so it must be one complete JSON value: id 7 with [1] gives
// {"id":7,"ok":true,"value":[1]}. The extra byte reserved is for the closing brace.
std::string written_reply_text(uint64_t id, std::string_view value_text) {
  std::string text = success_head(id);
  text.reserve(text.size() + value_text.size() + 1);
  text.append(value_text);
  text.push_back('}');
  return text;
}

namespace {

Json position(double x, double y) {
  Json p = Json::object();
  p["x"] = x;
  p["y"] = y;
  return p;
}

Json drag(std::string_view type) {
  Json event = Json::object();
  event["type"] = type;
  return event;
}

// The closing slash ends the host, so a longer host that merely begins with the same text fails
// the prefix tests.
std::string app_origin() { return fmt::format("{}://{}/", config::kAppScheme, config::kAppHost); }

}  // namespace

Json drag_enter(const std::vector<std::string>& paths, double x, double y) {
  Json event = drag("enter");
  event["paths"] = paths;
  event["position"] = position(x, y);
  return event;
}

Json drag_over(double x, double y) {
  Json event = drag("over");
  event["position"] = position(x, y);
  return event;
}

Json drag_drop(const std::vector<std::string>& paths, double x, double y) {
  Json event = drag("drop");
  event["paths"] = paths;
  event["position"] = position(x, y);
  return event;
}

Json drag_leave() { return drag("leave"); }

bool is_app_page(std::string_view uri, bool dev_page) {
  // Tested first because an artifact frame's address can also begin with the application's origin
  // and would pass the next test.
  if (bridge::is_artifact_frame_address(uri)) return false;
  if (uri.starts_with(app_origin())) return true;
  return dev_page && uri.starts_with(config::kDevPage);
}

Navigation decide_navigation(std::string_view uri, bool link_click, bool dev_page) {
  if (is_app_page(uri, dev_page)) return Navigation::Allow;
  // The page's own artifact frames; the page puts them only in frames sandboxed to an opaque origin.
  if (bridge::is_artifact_frame_address(uri) && (uri.starts_with(app_origin()) || (dev_page && uri.starts_with(config::kDevPage))))
    return Navigation::Allow;
  if (uri == "about:srcdoc") return Navigation::Allow;
  // Both conditions are needed: without a click, even an address that check_open_url accepts is
  // refused.
  if (link_click && acl::check_open_url(uri)) return Navigation::OpenExternally;
  return Navigation::Refuse;
}

void PreviewScope::allow(std::string path) {
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(path));
}

bool PreviewScope::allowed(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path);
}

// Granting the same path twice leaves two entries, each good for one take. Only older grants with
// the same window and web view labels are dropped; those of other pages stay.
void SavePaths::grant(const Page& page, std::string path) {
  std::lock_guard lock(mutex_);
  // What an earlier load of the same web view was given is of no use any more.
  std::erase_if(grants_, [&](const Grant& g) {
    return g.window_label == page.window_label && g.webview_label == page.webview_label && g.generation < page.generation;
  });
  grants_.push_back({page.window_label, page.webview_label, page.generation, std::move(path)});
}

// Finding and erasing happen under one lock, so two threads cannot both use the same grant. The
// generation must be equal: a grant made in generation 3 does not serve a page in generation 4,
// even before the next grant clears it away.
bool SavePaths::take(const Page& page, std::string_view path) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(grants_.begin(), grants_.end(), [&](const Grant& g) {
    return g.window_label == page.window_label && g.webview_label == page.webview_label &&
           g.generation == page.generation && g.path == path;
  });
  if (it == grants_.end()) return false;
  grants_.erase(it);
  return true;
}

std::string preview_path(std::string_view uri_path) { return assets::percent_decode(uri_path); }

}  // namespace quorbelin::desktop::shell
