// Launch folders: every launch of the application writes its logs into a folder of its own under
// the logs folder, named by its local start time ("%Y%m%dT%H%M%S"); the ten newest are kept.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace quorbelin::logging::files {

// The launch folder of this process. The first call creates it under `logs` (owner-only), removes
// launch folders beyond the newest ten and the log files of the older layout that kept them
// directly in `logs`; every later call returns the same folder and ignores its argument.
const std::filesystem::path& session_dir(const std::filesystem::path& logs);

// The launch folder once session_dir has fixed it, else nullptr.
const std::filesystem::path* session();

// The launch folders in `logs`, oldest first; empty when the folder cannot be listed.
std::vector<std::filesystem::path> sessions(const std::filesystem::path& logs);

// Whether a file name has the launch-folder shape: 8 digits, "T", 6 digits.
bool is_session(std::string_view name);

}  // namespace quorbelin::logging::files
