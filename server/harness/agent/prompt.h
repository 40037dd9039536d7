// The built-in agent's system prompt: who it is and where it works, fixed working guidelines, then,
// in this order, the turn's own instructions, the plan-mode or computer-use paragraph, the
// project's instruction file (AGENTS.md, else CLAUDE.md) and the model service's own prompt.
//
//   agent.system = prompt::system_prompt(agent.request, agent.root);
//
// Built once per process, before the turn loop starts, so every request of a turn carries the same
// prompt. It never fails: a file that cannot be used only leaves its piece out.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "harness/agent/turn.h"

namespace quorbelin::harness::agent::prompt {

// The clock the date in the prompt is read from; tests fix it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The prompt for `request` in the project folder `root`. The project's instruction file is taken
// only when it is a regular file whose real location is inside `root`: a cloned repository could
// otherwise point it at the person's private files (which would go to the model service with every
// request) or at a pipe or device that never ends. At most `kMostInstructionBytes` of it are read.
std::string system_prompt(const turn::Request& request, const std::string& root);
std::string system_prompt(const turn::Request& request, const std::string& root, const WallClock& now);

// How much of the project's instruction file reaches the prompt, in characters, and the most bytes
// read to find them (four per character at most).
inline constexpr size_t kInstructionChars = 20'000;
inline constexpr size_t kMostInstructionBytes = kInstructionChars * 4;

}  // namespace quorbelin::harness::agent::prompt
