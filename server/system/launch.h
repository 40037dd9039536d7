// Opening things in the person's other programs: a file, folder or link in its default application
// (`xdg_open`), a file selected in the file manager (`reveal`), and the Wayland activation token that
// lets a program started from here take the focus (`wayland_token`).
//
//   auto token = launch::wayland_token(display);            // main thread, Wayland only
//   TRY(launch::xdg_open("https://example.org", token));   // "no application to open it was found"
//   TRY(launch::reveal(report_path, token));                // "Could not show /x: ..."
//
// Every program starts as a host command (no packaging environment), with its standard streams on
// the null device and, given a token, XDG_ACTIVATION_TOKEN set to it; a thread reaps it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "system/process.h"

struct wl_display;

namespace quorbelin::system::launch {

// How long `xdg_open` waits for "xdg-open" to say whether it could open the target. It normally
// hands over to the person's application and exits at once; one still running after this (an
// application opened in the foreground) is left to end on its own, and a failure then is logged.
inline constexpr std::chrono::milliseconds kOpenVerdict{2'000};

// The session bus address, never starting a bus: DBUS_SESSION_BUS_ADDRESS, else the session's bus
// socket in XDG_RUNTIME_DIR. Without either, GLib would run dbus-launch to look for one, forking the
// whole process each time it is asked; a desktop session always gives one of the two.
std::optional<std::string> session_bus_address();

// Opens `target` (a path or a URL) with "xdg-open". Fails with the operating system's text when the
// program cannot start, or with what its exit status means when it fails within `verdict`:
// "the file does not exist", "no application to open it was found", ... Callers word the sentence
// ("Could not open {}: {}").
Status xdg_open(std::string_view target, std::optional<std::string_view> token,
                std::chrono::milliseconds verdict = kOpenVerdict);

// The command of a program that opens `target` for the person: a host command with `target` as its
// only argument, null standard streams and the token in XDG_ACTIVATION_TOKEN (without a token the
// variable stays as this process has it).
process::Command opener_command(std::string program, std::string target, std::optional<std::string_view> token);

// The rest of `xdg_open` once "xdg-open" has started: waits up to `verdict` for its verdict, and
// otherwise leaves it to a reaper thread that logs a later failure.
Status await_xdg_open(process::Child child, std::string_view target, std::chrono::milliseconds verdict);

// Shows `path` selected in the file manager (the session bus service org.freedesktop.FileManager1,
// method ShowItems, waited for without a time limit); when that service cannot be reached or fails,
// opens the folder holding `path` with `xdg_open` instead. Fails with "Could not show {}" for a
// relative path, "Could not show {}: {}" when the folder cannot be opened either.
Status reveal(const std::filesystem::path& path, std::optional<std::string_view> token);

// "file:///p/a%20b.txt" for "/p/a b.txt": the absolute path's components percent-encoded as URL
// path segments. nullopt for a relative path.
std::optional<std::string> file_url(const std::filesystem::path& path);

// Asks the compositor of `display` (the window toolkit's connection, which stays the toolkit's) for
// an xdg_activation_v1 token, on an event queue of its own so the toolkit's queue is not disturbed.
// Blocks for two round trips. Without a token it logs the reason as a warning and gives nullopt.
std::optional<std::string> wayland_token(wl_display* display);

}  // namespace quorbelin::system::launch
