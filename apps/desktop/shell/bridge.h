// The names the two halves of the page bridge share: the window shell in the application's process
// and the page guard, the small WebKit extension that runs inside each web process (page_guard.cpp).
// docs/shell-protocol.md describes the bridge.
#pragma once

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

}  // namespace quorbelin::desktop::shell::bridge
