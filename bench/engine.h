// An engine for a benchmark: opened on fresh folders under `root`, kept from the person's machine
// as the tests keep theirs (own runtime folder, no login-shell capture). A benchmark cannot go on
// without it, so a failure to open ends the program with the reason.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "server.h"

namespace quorbelin::bench {

inline std::shared_ptr<Server> open_engine(const std::filesystem::path& root,
                                           Emitter emitter = [](const AgentEventEnvelope&) {}) {
  ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
  std::filesystem::create_directories(root / "runtime");
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  system::dirs::Dirs dirs{.config = root / "config", .data = root / "data", .cache = root / "cache",
                          .state = root / "state", .logs = root / "logs"};
  auto opened = Server::open(dirs, root / "local", std::move(emitter));
  if (!opened) {
    std::fprintf(stderr, "cannot open the engine: %s\n", opened.error().c_str());
    std::abort();
  }
  return std::move(*opened);
}

}  // namespace quorbelin::bench
