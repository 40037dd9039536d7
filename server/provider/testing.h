// For tests: a host of their own for the agent programs: a temporary home folder, an empty login
// search folder first on the search path (the login shell's capture is skipped, so this process's
// PATH, the search folder followed by /usr/bin and /bin, is the login search path),
// no configured program paths, and the Windows-style variables unset.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "provider/agent_paths/agent_paths.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::provider::testing {

struct FakeHost {
  system::testing::SavedEnv saved{"HOME", "USERPROFILE", "PATH", "APPDATA", "LOCALAPPDATA", "QUORBELIN_LOGIN_ENV"};
  system::testing::TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path search = dir / "search";  // first on PATH

  FakeHost() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(search);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", (search.native() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    set_agent_paths({});
  }
  ~FakeHost() { set_agent_paths({}); }

  // An executable sh script: `body` after "#!/bin/sh".
  std::filesystem::path program(const std::filesystem::path& path, std::string_view body = "exit 0") const {
    system::testing::write_script(path, body);
    return path;
  }
};

}  // namespace quorbelin::provider::testing
