// For tests: a home folder of their own (HOME, with the agent programs' own folder variables
// cleared so every reader looks there) and the lines the import wrote to its log, without their
// time and level.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "import/sessions.h"
#include "logging/setup.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::import::testing {

class ImportHome {
 public:
  ImportHome() {
    std::filesystem::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
    for (const char* name : {"USERPROFILE", "CLAUDE_CONFIG_DIR", "CODEX_HOME"}) ::unsetenv(name);
    std::filesystem::create_directories(dir_ / "logs");
    logging::start_logs(dir_ / "logs");
    logging::set_levels({});
  }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path root() const { return dir_.path(); }

  // Writes a file below the home folder, creating its folders.
  std::filesystem::path put(const std::string& relative, std::string_view text) const {
    auto path = home() / relative;
    system::testing::write_file(path, text);
    return path;
  }

  // The imports log's lines so far.
  std::vector<std::string> log() const {
    EXPECT_TRUE(logging::flush_logs());
    std::vector<std::string> out;
    std::string text = system::testing::read_file(dir_ / "logs" / "imports.log");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      // "<23 characters of time> [info] text"
      if (auto at = line.find("] "); at != std::string::npos) line = line.substr(at + 2);
      out.push_back(std::move(line));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  // The same in byte order, for readers whose order follows the file system.
  std::vector<std::string> sorted_log() const {
    auto lines = log();
    std::sort(lines.begin(), lines.end());
    return lines;
  }

 private:
  system::testing::SavedEnv env_{"HOME", "USERPROFILE", "CLAUDE_CONFIG_DIR", "CODEX_HOME"};
  system::testing::TempDir dir_;
};

// A message of the person, and one of the agent, as the readers return them.
inline sessions::SessionMessage user(std::string text, uint64_t time = 0) { return {std::move(text), time, false}; }
inline sessions::SessionMessage agent(std::string text, uint64_t time = 0) { return {std::move(text), time, true}; }

}  // namespace quorbelin::import::testing
