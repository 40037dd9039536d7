// The built-in agent's file tools: reading a file as numbered lines, writing and editing a file,
// and listing a folder. Each returns the text for the model or an error sentence saying what to do
// next; paths arrive already resolved, and `root` only decides how results name them.
//
//   auto text = files::read_file("/p/src/a.cpp", 1, 2000);        // "     1\tint main() {\n..."
//   auto done = files::edit_file("/p/a.cpp", "x", "y", false, "/p"); // "Edited a.cpp"
//
// No state is kept: reads may run on several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorbelin::harness::tools::files {

// Lines `offset` (from 1) on, at most `limit` of them, each as "{:>6}\t{}\n" with its first 2,000
// characters, within a 39,900-byte budget; a closing note names the total and where to read on
// when lines are left. Only regular files are read, and never whole into memory.
Result<std::string> read_file(const std::filesystem::path& path, uint64_t offset, uint64_t limit);

// `content` as the whole file, creating missing folders: "Created|Wrote {shown} ({n} lines)".
Result<std::string> write_file(const std::filesystem::path& path, std::string_view content,
                               const std::filesystem::path& root);

// Replaces `old_string` in an existing UTF-8 file, once, or everywhere with `replace_all`.
Result<std::string> edit_file(const std::filesystem::path& path, std::string_view old_string,
                              std::string_view new_string, bool replace_all,
                              const std::filesystem::path& root);

// The folder's entries, hidden ones included, sorted by their bytes, folders ending in "/".
Result<std::string> list_dir(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quorbelin::harness::tools::files
