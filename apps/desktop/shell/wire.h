// The wire form of the page's calls and the shell's answers, the page-side file-drag events, the
// rule of which navigations the web view may make, and the run-time list of local files the page
// may preview. Free of GTK; the shell applies these.
//
// A call arrives as the JSON text {"id":N,"cmd":"name","args":{...}}; its answer is the JSON text
// {"id":N,"ok":true,"value":...} or {"id":N,"ok":false,"error":"sentence"}.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.h"

namespace quorbelin::desktop::shell {

struct WireCall {
  uint64_t id = 0;
  std::string cmd;
  Json args;
};

// The id at the very start of a call's text, as the relay finds it, so that even a call whose rest
// is malformed gets its one answer.
std::optional<uint64_t> call_id(std::string_view text);
Result<WireCall> parse_call(std::string_view text);
std::string reply_text(uint64_t id, const Answer& answer);
// The success reply around a value already written as JSON text.
std::string written_reply_text(uint64_t id, std::string_view value_text);

// The window event that carries file drags over the web view, and its payloads; positions are in
// device pixels.
inline constexpr std::string_view kDragDropEvent = "drag-drop";
Json drag_enter(const std::vector<std::string>& paths, double x, double y);
Json drag_over(double x, double y);
Json drag_drop(const std::vector<std::string>& paths, double x, double y);
Json drag_leave();

// Whether the URI is one of the application's own pages: the embedded interface
// ("quorbelin://localhost/..."), or the development page when the build loads it. An artifact frame's
// document (bridge::kArtifactFramePrefix) is not one: it runs an agent's scripts.
bool is_app_page(std::string_view uri, bool dev_page);

enum class Navigation { Allow, OpenExternally, Refuse };

// The web view stays on the application's own pages: a web or mail link the person clicked opens
// with the desktop's handler instead, and everything else (file:// after a drop, scripted
// redirects, other origins, about:blank, blob: and data: documents) is refused. The one inline
// document allowed is a frame's `srcdoc`; the page's artifact frames are allowed as well, and
// being no application page, nothing they run is ever answered.
Navigation decide_navigation(std::string_view uri, bool link_click, bool dev_page);

// The local files the page may load through the preview scheme: added one at a time at run time,
// never removed. Paths are compared exactly.
class PreviewScope {
 public:
  void allow(std::string path);
  bool allowed(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> paths_;
};

// The files the shell's save dialog gave each page: a command that writes a file the page names
// writes only to one of these, so a page can overwrite nothing the person did not pick. Each
// answer of the dialog counts for one write from the same page load; a reload ends them all.
class SavePaths {
 public:
  void grant(const Page& page, std::string path);
  // Takes the grant of exactly `path` for the page; false when the dialog gave it none.
  bool take(const Page& page, std::string_view path);

 private:
  struct Grant {
    std::string window_label;
    std::string webview_label;
    uint64_t generation = 0;
    std::string path;
  };
  std::mutex mutex_;
  std::vector<Grant> grants_;
};

// The absolute path a preview URL names ("quorbelin-preview://localhost/<percent-encoded path>").
std::string preview_path(std::string_view uri_path);

}  // namespace quorbelin::desktop::shell
