// The engine's five folders, from which every file path of the engine derives.
//
//   auto d = dirs::Dirs::make(config_base, data_base, cache_base);   // pure, creates nothing
//   for (auto& problem : d.adopt_old_layout()) log(...);             // desktop set-up, once
//   dirs::init(d);                                                    // Server::open, first of all
//   dirs::dirs().state / "secrets"                                    // anywhere afterwards
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorbelin::system::dirs {

struct Dirs {
  std::filesystem::path config;  // configuration base + "quorbelin": MCP servers, providers, skills
  std::filesystem::path data;    // data base + "quorbelin" (config + "data" when equal): the database
  std::filesystem::path cache;   // cache base + "quorbelin" (data + "cache" when equal)
  std::filesystem::path state;   // $XDG_STATE_HOME/quorbelin, ~/.local/state/quorbelin, else data
  std::filesystem::path logs;    // state + "logs"

  // Builds the set from the configuration, local data and cache base folders. Reads
  // XDG_STATE_HOME, HOME and USERPROFILE; touches no file.
  static Dirs make(const std::filesystem::path& config_base, const std::filesystem::path& data_base,
                   const std::filesystem::path& cache_base);

  // Moves an installation of the older single-folder layout (everything in `config`) into this
  // layout. Never fails as a whole; returns the problems met, in order, for the caller to log.
  // Idempotent: a later call retries only what is left.
  std::vector<std::string> adopt_old_layout() const;

  bool operator==(const Dirs&) const = default;
};

// Installs the process-wide folder set unless one is installed already (then `d` is dropped).
void init(Dirs d);

// The process-wide folder set. Read before `init`, it becomes the default set of five empty paths
// for good (helper processes that never call `init` work relative to their working folder).
const Dirs& dirs();

}  // namespace quorbelin::system::dirs
