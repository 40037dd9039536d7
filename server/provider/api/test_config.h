// The provider settings a test starts from: the configuration folder is set once per process, so
// every test of a run shares one folder, emptied before each test, with no key remembered and no
// desktop secret store or login shell within reach.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "provider/api/config.h"
#include "system/test_support.h"

namespace quorbelin::provider::api::config::testing {

inline void start_empty() {
  static system::testing::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  ::setenv("QUORBELIN_LOGIN_ENV", "", 1);
  DIR.set(dir.path());
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(entry.path());
  std::lock_guard lock(KEYS.mutex);
  KEYS.values.clear();
}

}  // namespace quorbelin::provider::api::config::testing
