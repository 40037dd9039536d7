// The Claude Code program for the settings screens: where it is, its version, the models of its
// cached model catalogue, the feature flags it cached, and a few fixed diagnostic subcommands.
//
//   auto info = TRY(cli::info());                          // "Claude Code is not installed"
//   auto text = TRY(cli::command(cli_info::Info::Mcp));    // "claude mcp list", cut for the screen
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "provider/cli_info.h"
#include "provider/types/types.h"

namespace quorbelin::provider::claude::cli {

inline constexpr std::string_view kNotInstalled = "Claude Code is not installed";

// The configured program (only when it is a regular file), else "claude" on the login search path
// or in the usual install folders.
std::optional<std::filesystem::path> binary();

// The program's path, version ("unknown" when "--version" fails), cached features and models.
Result<types::ClaudeInfo> info();

// The models of the newest catalogue in Claude Code's cache (one made for Claude Code itself
// preferred); empty when there is none.
std::vector<types::ClaudeModel> models();

// The feature flags cached in the user file, by name; fails when it cannot be read or is not JSON.
Result<std::vector<types::ClaudeFeature>> features();

// The output of one diagnostic subcommand, cut for the screen, or why it could not run.
Result<std::string> command(cli_info::Info which);

// The flags of a parsed user file, sorted by name.
std::vector<types::ClaudeFeature> parse_features(const Json& user_file);

// A flag's value as a short text: its compact JSON, or for long texts, lists and objects a summary.
std::string short_value(const Json& value);

// One entry of a catalogue's model list; none without a string "id".
std::optional<types::ClaudeModel> parse_model(const Json& entry);

}  // namespace quorbelin::provider::claude::cli
