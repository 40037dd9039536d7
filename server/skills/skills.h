// The skills folder: where the person's skills live, prepared once at start-up.
//
// Only start-up lives here so far; listing, enabling and handing skills to agents come with the
// skills subsystem.
#pragma once

#include <filesystem>

namespace quorbelin::skills {

// Remembers the configuration folder (the first call's stays), creates the default skills folder
// and removes the folders "skills-enabled", "agents-for-claude" and "agents-for-codex" of the older
// layout inside `config_dir`. Failures are ignored.
void init(const std::filesystem::path& config_dir);

// The configuration folder joined with "skills"; the relative "skills" before `init`.
std::filesystem::path default_dir();

// A running folder watcher; dropping it stops the watching.
// STAND-IN, to be replaced by the skills subsystem's watcher; nothing creates one yet.
class Watcher {
 public:
  virtual ~Watcher() = default;
};

}  // namespace quorbelin::skills
