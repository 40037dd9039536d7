// The OpenCode program as the rest of the engine sees it: where it is, its major version (which
// decides whether a turn runs the program's own "run" command or goes through the bridge), its
// status line and model list, and the configuration pieces a turn hands it in
// OPENCODE_CONFIG_CONTENT.
//
// Every configuration object built here lists its members in ascending byte order of their keys;
// the merged text is compact.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "provider/turn_view.h"
#include "provider/types/types.h"

namespace quorbelin::provider::opencode::config {

// The configured program (only when it names a file: a configured path is never replaced by a
// search), else "opencode" on the login search path or in the usual install folders, else
// ~/.opencode/bin/opencode, where its own installer puts it.
std::optional<std::filesystem::path> opencode_bin();

// Fills `signed_in` and `detail`: OpenCode keeps its own logins, which are not asked about.
void auth(types::AgentStatus& status);

// The "provider/model" lines of "opencode models", in output order; empty when the program cannot
// list them in time.
std::vector<types::ModelOption> models();
// The same reading of a listing's standard output.
std::vector<types::ModelOption> models_in(std::string_view output);

// The major version of the located program; 1 when it cannot be found, run or read. The answer is
// kept for the program's path and modification time, so a program is asked once until it is
// replaced; callers wait for a probe already running instead of starting another.
uint32_t major_version();
// The major version in the output of "--version": the first word that, after its leading "v"
// characters and up to its first ".", is a decimal number of 32 bits; 1 when no word is.
uint32_t major_in(std::string_view output);
// For tests: how long a version probe may take (10 s unless changed).
void set_probe_limit(std::chrono::milliseconds limit);

// The present pieces merged one level deep, later keys replacing earlier ones; none when nothing
// is left. A piece that is not an object is dropped. Braces inside strings are written as JSON
// escapes, so that OpenCode's "{env:…}" and "{file:…}" replacement finds nothing to replace.
std::optional<std::string> config_content(const std::optional<Json>& a, const std::optional<Json>& b,
                                          const std::optional<Json>& c, const std::optional<Json>& d);

// {"permission": ...} from the access mode and the turn's guards; none for an empty rule map.
std::optional<Json> permission_config(const spec::TurnSpec& spec);
// {"agent": ...}: the turn's custom agents as OpenCode subagents ("plan" and "build" are
// OpenCode's own and left out); a model only when the program lists it.
std::optional<Json> agents_config(const spec::TurnSpec& spec);
// The same with the program's model list given (read only when an agent names a model).
std::optional<Json> agents_config(const spec::TurnSpec& spec, const std::vector<types::ModelOption>& listed);
// {"instructions": [file]}: the turn's system prompt written to a file of the thread's own in the
// program's launch folder; none without a prompt, or when the file cannot be written (logged).
std::optional<Json> instructions_config(const spec::TurnSpec& spec);
// {"skills": {"paths": [folder]}} for the turn's mirrored skills.
std::optional<Json> skills_config(const spec::TurnSpec& spec);
// {"experimental": {"todo": true}}.
std::optional<Json> todo_config();

// What the run mode's configuration cannot hold to: the program has no way to ask the person, and
// rules it cannot express are not seen by it at all.
struct RunModeGaps {
  // Rules whose calls the configuration lets through, each named: `command ask rule "git push"`.
  std::vector<std::string> unenforced;
  // What the configuration says to ask about, which the program refuses instead: "shell commands".
  std::vector<std::string> refused;
  bool operator==(const RunModeGaps&) const = default;
};
RunModeGaps run_mode_gaps(const spec::TurnSpec& spec);
// The sentences that tell the person about those gaps before the agent acts; none when there are
// none.
std::optional<std::string> run_mode_notice(const spec::TurnSpec& spec);

}  // namespace quorbelin::provider::opencode::config
