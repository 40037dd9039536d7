// The names the two halves of the page bridge share: the window shell in the application's process
// and the page guard, the small WebKit extension that runs inside each web process (page_guard.cpp).
// docs/shell-protocol.md describes the bridge.
#pragma once

#include <string_view>

namespace quorbelin::desktop::shell::bridge {

// Page guard → shell: a call of the page, the call's JSON text as a string; answered with a message
// of the same name that carries the reply's JSON text.
inline constexpr const char* kCall = "quorbelin:call";
// Shell → page guard: a script of window events and channel messages for the page's own world.
inline constexpr const char* kDeliver = "quorbelin:deliver";
// Page guard → shell: the page's document holds a frame whose script can reach it; nothing more is
// exchanged with that document. Carries the frame's address.
inline constexpr const char* kRefused = "quorbelin:refused";

// The sentence with which the page guard rejects calls of a document it no longer serves.
inline constexpr const char* kRefusedSentence =
    "Quorbelin stopped answering this page: a frame in it can reach the page's own scripts. Reload the window";

// The page guard's file, in its folder beside the executable (WebKit loads every module there).
inline constexpr const char* kGuardFolder = "web-process";
inline constexpr const char* kGuardModule = "libquorbelin-page-guard.so";

// The documents the page's artifacts (an agent's HTML and SVG) run in: "artifact-frame-<hash>.html"
// under the interface's assets. The page loads one into a frame sandboxed to an opaque origin and
// hands it the artifact; it is served with a policy of its own that lets the artifact's inline
// scripts run and fetch nothing. It is never one of the application's pages: the guard installs no
// relay in it and the shell answers no call from it, even if it were ever the top document.
inline constexpr std::string_view kArtifactFramePrefix = "/assets/artifact-frame-";

// Whether a path of the application's origin (no query or fragment) is an artifact frame's.
inline bool is_artifact_frame_path(std::string_view path) {
  return path.starts_with(kArtifactFramePrefix) && path.ends_with(".html") &&
         path.find('/', kArtifactFramePrefix.size()) == std::string_view::npos;
}

// Whether an address ("scheme://host/path?query#fragment") names an artifact frame.
inline bool is_artifact_frame_address(std::string_view uri) {
  size_t authority = uri.find("://");
  if (authority == std::string_view::npos) return false;
  size_t path = uri.find('/', authority + 3);
  if (path == std::string_view::npos) return false;
  std::string_view rest = uri.substr(path);
  return is_artifact_frame_path(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace quorbelin::desktop::shell::bridge
