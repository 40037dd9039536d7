// Which command checks a project: derived from what lies at the top of its folder, never
// configured. Package scripts ("check", then "test") with the runner its lock file names, then
// cargo, pytest, go, a Makefile's "check" or "test" target, and mix.
//
//   if (auto command = detect::command(root)) run::run(root, *command, limit);
//
// Detection only reads: it never writes, never starts the project's tools, and reports no error
// (a file that cannot be read or parsed simply does not match).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorbelin::checks::detect {

// The command line to hand the shell, or none when nothing in the folder names one.
std::optional<std::string> command(const std::filesystem::path& project);

// The same, with the files at the top of the folder that define what it runs (package.json for its
// scripts, the Makefile for its targets, ...): editing one of them changes what the command does.
struct Detected {
  std::string command;
  std::vector<std::string> defined_by;
};
std::optional<Detected> detected(const std::filesystem::path& project);

}  // namespace quorbelin::checks::detect
