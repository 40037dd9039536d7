// The log viewer's side of the launch folder: which logs of this launch can be shown (its
// channels) and reading one of them page by page while the writers keep appending.
//
//   auto names = files::channels();                         // "agents.log", "main.log", ...
//   auto chunk = TRY(files::read("agents.log", 0));         // the last MiB, whole lines only
//   ...                                                      // later, for what was added since:
//   auto more = TRY(files::read("agents.log", chunk.offset, chunk.file));
//
// A read returns only whole lines and the offset right after them. When the text does not continue
// what the viewer holds (the file was rotated or rewritten, or a first read of a large file was cut)
// `reset` is set and the viewer starts over with the chunk's text. A rotated file is recognised by
// its identity (`file`: device and inode), so a new file that has already grown past the viewer's
// offset is not mistaken for the old one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/result.h"

namespace quorbelin::logging::files {

// A first read, or a reset read, of a larger file returns at most its last 1 MiB.
inline constexpr uint64_t kPage = 1'048'576;

// One read of a log: JSON keys "text", "offset", "reset", "file".
struct LogChunk {
  std::string text;     // whole lines, each with its line end; invalid bytes replaced
  uint64_t offset = 0;  // where the next read continues: the end of the last whole line
  bool reset = false;   // the text does not continue what the viewer has: discard that first
  std::string file;     // the identity of the file read ("<device>:<inode>"), to pass to the next read
  bool operator==(const LogChunk&) const = default;
};

// Every regular file under `folder`, depth first, each folder's entries sorted by the bytes of
// their names. Links and other special files are left out; a folder that cannot be listed, or one
// holding an entry whose type cannot be read, contributes nothing.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& folder);

// The logs of this launch the viewer can show: the ".log" files under the launch folder, as paths
// relative to it with "/" separators, leaving out chat logs ("chat-…") and rotated generations
// ("agents.1.log"). Empty before the launch folder exists.
std::vector<std::string> channels();

// Whether a ".log" name is a rotated generation: with every trailing ".log" removed, what follows
// the last "." (or the whole name) is a decimal number of at most 32 bits, "+" allowed in front.
bool is_generation(std::string_view name);

// Reads `channel` (a path relative to the launch folder) from byte `offset`. `file` is the identity
// the previous chunk of this channel carried (empty for none); when the file now has another, it
// was rotated and is read as new. Fails with "There are no logs yet", "Not a log: {channel}",
// "Could not open {channel}: {error}" or the operating system's text of a failed read.
Result<LogChunk> read(std::string_view channel, uint64_t offset, std::string_view file = {});

}  // namespace quorbelin::logging::files

QUORBELIN_RECORD_DECL(quorbelin::logging::files::LogChunk);
