// Carries out a built-in tool inside the bridge process by its name, and cuts an output too long
// for the model.
//
//   auto text = dispatch::run("read_file", {{"path", "src/a.cpp"}}, root);   // text, or the error text
//   auto sent = dispatch::cap(text, saved_file);                               // at most 40,000 bytes + marker
//
// `run` keeps no state: the bridge's prefetch calls it from several threads at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quorbelin::harness::tools::dispatch {

// Reads the tool's arguments (the first missing or mistyped required one fails the call with
// "{key} is required"), fills in the defaults, resolves paths against `root` and runs the tool;
// "There is no tool named {name}" for a name that is none.
Result<std::string> run(std::string_view name, const Json& arguments, const std::filesystem::path& root);

// `output` when it is at most 40,000 bytes; otherwise its first 30,000 and last 10,000 bytes (cut
// at character boundaries) around a marker that counts the lines cut and names `saved`, where the
// whole output was written, when given.
std::string cap(std::string_view output, const std::optional<std::filesystem::path>& saved);

}  // namespace quorbelin::harness::tools::dispatch
