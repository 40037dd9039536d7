// Carries out a built-in tool inside the bridge process by its name, and cuts an output too long
// for the model.
//
//   auto text = dispatch::run("read_file", {{"path", "src/a.cpp"}}, root);   // text, or the error text
//   auto sent = dispatch::cap(text, saved_file);                               // at most 40,000 bytes + marker
//
// `run` keeps no state: the bridge's prefetch calls it from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quorbelin::harness::tools::dispatch {

// A tool call with its arguments read: paths resolved against the root, defaults filled in,
// whole numbers of the computer tools clamped to the 32-bit range.
struct ReadFile {
  std::filesystem::path path;
  uint64_t offset = 1;  // the first line, counted from 1
  uint64_t limit = 2000;
  bool operator==(const ReadFile&) const = default;
};
struct WriteFile {
  std::filesystem::path path;
  std::string content;
  bool operator==(const WriteFile&) const = default;
};
struct EditFile {
  std::filesystem::path path;
  std::string old_string, new_string;
  bool replace_all = false;
  bool operator==(const EditFile&) const = default;
};
struct ListDir {
  std::filesystem::path path;
  bool operator==(const ListDir&) const = default;
};
struct Glob {
  std::string pattern;
  std::filesystem::path base;
  bool operator==(const Glob&) const = default;
};
struct Grep {
  std::string pattern;
  std::filesystem::path base;
  std::optional<std::string> filter;  // a glob over file names
  bool case_insensitive = false;
  bool operator==(const Grep&) const = default;
};
struct FetchUrl {
  std::string url;
  bool operator==(const FetchUrl&) const = default;
};
struct Key {
  std::string key;
  std::vector<std::string> modifiers;
  bool operator==(const Key&) const = default;
};
struct Move {
  int32_t x = 0, y = 0;
  bool operator==(const Move&) const = default;
};
struct Type {
  std::string text;
  bool operator==(const Type&) const = default;
};
struct Click {
  int32_t x = 0, y = 0;
  std::string button = "left";
  bool double_click = false;
  bool operator==(const Click&) const = default;
};
struct Scroll {
  int32_t amount = 0;
  bool horizontal = false;
  bool operator==(const Scroll&) const = default;
};
struct Screenshot {
  std::filesystem::path folder;  // where the picture is written
  bool operator==(const Screenshot&) const = default;
};
using Call = std::variant<ReadFile, WriteFile, EditFile, ListDir, Glob, Grep, FetchUrl, Key, Move, Type, Click,
                          Scroll, Screenshot>;

// The arguments of the tool `name` read as `run` reads them, without running the tool: the call,
// or the error text of the first argument that fails, or of a name that is no tool.
Result<Call> read(std::string_view name, const Json& arguments, const std::filesystem::path& root);

// Reads the tool's arguments (the first missing or mistyped required one fails the call with
// "{key} is required"), fills in the defaults, resolves paths against `root` and runs the tool;
// "There is no tool named {name}" for a name that is none.
Result<std::string> run(std::string_view name, const Json& arguments, const std::filesystem::path& root);

// `output` when it is at most 40,000 bytes; otherwise its first 30,000 and last 10,000 bytes (cut
// at character boundaries) around a marker that counts the lines cut and names `saved`, where the
// whole output was written, when given.
std::string cap(std::string_view output, const std::optional<std::filesystem::path>& saved);

}  // namespace quorbelin::harness::tools::dispatch
