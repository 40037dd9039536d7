// The files that hand one-time secrets to agents.
//
// A secret the person typed is written, exactly as typed, to a file of its own named by a random
// UUID, mode 0600, in a folder of mode 0700 that is created private from the start. The folder lives
// in XDG_RUNTIME_DIR when the session has one (memory-backed and the person's own, so a secret
// never reaches the disk); otherwise in the state folder. A file lives until the hourly sweep finds
// it older than 24 hours, or until this process exits and `cleanup` removes what it saved.
//
//   auto file = TRY(secrets::store(text));   // "/run/user/1000/quorbelin/secrets/3f0c...-6f70"
//   secrets::keep_swept();                    // Server::open
//   secrets::cleanup();                       // the desktop, on its way out
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorbelin::secrets {

// How long a secret file may live.
inline constexpr std::chrono::seconds kLifetime{86'400};
// How often `keep_swept` looks for expired files.
inline constexpr std::chrono::seconds kSweepEvery{3'600};

// "$XDG_RUNTIME_DIR/quorbelin/secrets" when XDG_RUNTIME_DIR is an absolute path to an existing
// folder, else the state folder joined with "secrets".
std::filesystem::path secrets_dir();

// Saves `secret` to a new file in secrets_dir() and returns its path. Errors read
// "Could not save the secret: {}" with the operating system's text; nothing is left behind then.
Result<std::filesystem::path> store(std::string_view secret);

// Deletes the files of `folder` whose modification time lies more than kLifetime before `now`;
// files dated in the future stay. A missing folder is no error; a file that cannot be deleted is
// logged and the sweep goes on.
void sweep(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// Sweeps secrets_dir() and, when that is elsewhere, the state folder's "secrets" too, where an
// earlier run without XDG_RUNTIME_DIR may have left files.
void sweep();

// Starts one detached thread that sweeps at once and then every `every`, for the life of the process.
void keep_swept(std::chrono::milliseconds every = kSweepEvery);

// Deletes every secret file this process saved that still exists. For the application's exit.
void cleanup();

}  // namespace quorbelin::secrets
