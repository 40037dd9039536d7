// Feeds arbitrary bytes to the two files a terminal's folder holds that others write: the shell's
// activity report and the "shell" note a later run reads. A report is idle or busy only when it
// names the shell it is judged for; a note read back names the pid and start it was written from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "terminal/activity.h"
#include "terminal/range.h"

using namespace quorbelin::terminal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t colon = text.find(':');
  int32_t pid = 0;
  for (char c : text.substr(0, colon == std::string_view::npos ? 0 : std::min<size_t>(colon, 9)))
    if (c >= '0' && c <= '9') pid = pid * 10 + (c - '0');
  for (int32_t who : {pid, pid + 1}) {
    Activity a = activity::judge_report(text, who);
    if (a != Activity::Unknown && !text.starts_with(std::to_string(who) + ":")) std::abort();
  }
  if (auto shell = range::read_shell_file(text)) {
    std::string again = std::to_string(shell->pid) + "\n" + shell->start;
    auto back = range::read_shell_file(again);
    if (!back || back->pid != shell->pid || back->start != shell->start) std::abort();
  }
  return 0;
}
