// An engine killed with SIGKILL while a turn streams, again and again, in forked child processes of
// the caller: each life opens the engine on the same folders (so recovery runs), checks what the
// earlier lives left, starts a turn of a fake agent that streams text and tool calls without end,
// and is killed at a random moment. Shared by the kill test and the soak program.
//
// What every life checks after opening: no stored reply is still streaming and no check run is
// still running; every event an earlier life's event sink was handed (which happens only after the
// store wrote it) is in the store, and the text streamed into a reply before a stored event is
// stored up to there; no fake agent of an earlier life is still running.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorbelin::testing::kill {

struct Outcome {
  int rounds = 0;                     // lives killed
  int checked = 0;                    // lives that got as far as reporting their checks
  size_t verified = 0;                // reported events the last life found stored
  std::vector<std::string> problems;  // one line per loss found, with the life that found it
};

// Runs `rounds` killed lives and one last life that only checks, in `root` (which must be empty).
// The caller's process must not have started threads of its own: lives are forked from it.
Outcome run(const std::filesystem::path& root, int rounds, unsigned seed);

}  // namespace quorbelin::testing::kill
