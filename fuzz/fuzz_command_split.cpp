// Feeds arbitrary bytes to the command splitter and checks what every split must keep: no empty
// commands, a prefix for each command, and the same answer twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "permissions/command.h"

using namespace quorbelin::permissions::command;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  Split s = split_command(line);
  for (const auto& words : s.commands) {
    if (words.empty()) std::abort();
    Program p = program(words);
    if (p.words.empty()) std::abort();
    if (command_prefix(p.words).size() > line.size() + 1) std::abort();
  }
  Split again = split_command(line);
  if (again.commands != s.commands || again.plain != s.plain) std::abort();
  return 0;
}
