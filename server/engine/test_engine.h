// For tests: an engine opened on fresh temporary folders, with nothing of the person's machine
// reached (own HOME and git configuration, own runtime folder, no login-shell capture).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "orchestration/engine_context.h"
#include "orchestration/fake_engine.h"
#include "server.h"
#include "system/dirs.h"
#include "system/scope.h"
#include "system/test_support.h"

namespace quorbelin::testing {

// The five folders below `root`.
inline system::dirs::Dirs dirs_in(const std::filesystem::path& root) {
  return {.config = root / "config", .data = root / "data", .cache = root / "cache", .state = root / "state",
          .logs = root / "state" / "logs"};
}

// Keeps the warm-up threads of start-up inside the test's folders.
inline void hermetic(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "runtime");
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
}

using system::testing::eventually;
using system::testing::kStuck;

// Every agent event an engine published, kept for the test to read (orchestration/fake_engine.h).
using SeenEvents = orchestration::testing::SeenEvents;

struct TestEngine {
  system::testing::TempDir dir;
  std::shared_ptr<Server> server;

  explicit TestEngine(Emitter emitter = nullptr) {
    hermetic(dir.path());
    auto opened = Server::open(dirs_in(dir.path()), dir / "local", std::move(emitter));
    if (opened) server = std::move(*opened);
    else ADD_FAILURE() << opened.error();
    // The opening detects how to start scopes on a thread of its own, starting programs that copy
    // the environment; a test that sets a variable while that copy is made reads freed memory.
    system::scope::prepare();
  }
  // What a turn reaches of the engine: its store, runner, usage figures and outlet.
  orchestration::EngineContext& context() { return *server->engine_context(); }
};

}  // namespace quorbelin::testing
