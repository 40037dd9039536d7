// A thread's checkpoints in its project's repository: private refs under
// "refs/quorbelin/checkpoints/<thread>/<message>" and "refs/quorbelin/turn-ends/<thread>/<reply>".
// Only listing and removal live here so far, what deleting and clearing a thread need; taking
// checkpoints and restoring them belong to the turn runner's change tracking, which replaces this.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelin::orchestration::changes::checkpoint {

// "refs/quorbelin/checkpoints/<thread>/<message>".
std::string ref_name(std::string_view thread, std::string_view message);

// The message ids of the thread's checkpoint refs in `root`'s repository; empty when git fails.
std::vector<std::string> list(const std::filesystem::path& root, std::string_view thread);

// Deletes the checkpoint and turn-end refs of the given messages, or, with none given, every
// checkpoint and turn-end ref of the thread. Failures are ignored.
void remove(const std::filesystem::path& root, std::string_view thread,
            const std::optional<std::vector<std::string>>& messages = std::nullopt);

}  // namespace quorbelin::orchestration::changes::checkpoint
