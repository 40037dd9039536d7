// Helpers of the plug-in tests that watch the processes a hook leaves behind.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "system/test_support.h"

namespace quorbelin::plugins::testing {

// Whether the process `pid` has gone (a zombie waiting for its reaper counts as gone).
inline bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = system::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto state = stat.find(") ");
  return state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0;
}

// The process id a hook wrote into `file`, once it has written a whole line.
inline pid_t pid_in(const std::filesystem::path& file) {
  std::string text;
  EXPECT_TRUE(system::testing::eventually([&] {
    text = system::testing::read_file(file);
    return !text.empty() && text.back() == '\n';
  })) << "no pid in " << file;
  return static_cast<pid_t>(std::stol(text));
}

}  // namespace quorbelin::plugins::testing
