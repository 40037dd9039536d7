// The Codex program for the settings screens and the pickers: its version, feature flags and
// models, and a few fixed diagnostic subcommands. Every call runs the program afresh (standard
// input closed, killed after its time) and keeps nothing.
//
//   auto info = TRY(cli::info());                         // "The Codex CLI is not installed"
//   auto text = TRY(cli::command(cli_info::Info::Mcp));   // "codex mcp list", cut for the screen
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "provider/cli_info.h"
#include "provider/types/types.h"

namespace quorbelin::provider::codex::cli {

inline constexpr std::string_view kNotInstalled = "The Codex CLI is not installed";

// What the program prints for `args`, or why it could not run.
Result<std::string> run(const std::vector<std::string>& args);

// The first line "--version" prints, trimmed.
Result<std::string> version();

// The flags "features list" prints, sorted by name.
Result<std::vector<types::CodexFeature>> features();

// The models "debug models" prints; empty on any failure.
std::vector<types::CodexModel> models();

// The program's path, version ("unknown" when it fails), features and models, in that order.
Result<types::CodexInfo> info();

// The output of one diagnostic subcommand, cut for the screen, or why it could not run.
Result<std::string> command(cli_info::Info which);

// The models of a "debug models" answer; empty when it is not JSON.
std::vector<types::CodexModel> parse_models(std::string_view text);

// The flags of a "features list" table: name, stage words, then "true" or "false" on each line;
// other lines are passed over. Sorted by name (bytes, stable).
std::vector<types::CodexFeature> parse_features(std::string_view text);

// The first line of a program's output, without its line break, trimmed.
std::string first_line(std::string_view text);

}  // namespace quorbelin::provider::codex::cli
