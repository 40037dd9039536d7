#include "harness/agent/prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/utf8.h"
#include "computer/enabled.h"
#include "system/time.h"

namespace quorbelin::harness::agent::prompt {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kGuidelines =
    "Help with software engineering tasks: fixing bugs, adding features, refactoring, explaining code.\n"
    "- Use the tools to look before you act: read files before you edit them, and search the code instead "
    "of guessing.\n"
    "- Make the smallest change that does what was asked, in the style of the code around it.\n"
    "- Prefer edit_file for changes to existing files; write_file is for new files or full rewrites.\n"
    "- Run the project's own build, lint, or test commands with bash when they help you check your work.\n"
    "- For a task of several steps, keep a checklist with update_plan: list every step before you start, "
    "then call it again with the whole list each time a step starts or finishes.\n"
    "- Ask with ask_user only when a decision is genuinely the user's; otherwise make the sensible choice.\n"
    "- When a tool is denied, do not retry it; find another way or ask.\n"
    "- Be brief. Write in Markdown, and say what you changed and anything left undone when you finish.";

constexpr std::string_view kPlanMode =
    "Plan mode is on: do not change anything. Research with the read-only tools, then call propose_plan "
    "once with a concrete, step-by-step implementation plan in Markdown, and stop.";

constexpr std::string_view kComputerUse =
    "Computer use is on. computer_screenshot writes a PNG of the screen and returns its path; read it with "
    "read_file to see the screen. The picture is the screen at its own size, so click where you see "
    "something. Only on a scaled display is its width not screenWidth; then multiply a position by "
    "screenWidth divided by the picture's width. Take a screenshot before acting, and again after, because "
    "the screen only changes when you act. Prefer a tool over the screen whenever one exists. Stop and "
    "report when a step needs the user's password.";

constexpr const char* kInstructionFiles[] = {"AGENTS.md", "CLAUDE.md"};

// Whether `path` lies strictly below `folder`; both are real (canonical) paths.
bool below(const stdfs::path& folder, const stdfs::path& path) {
  auto [in_folder, in_path] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return in_folder == folder.end() && in_path != path.end();
}

// The start of the file at `real` (a real path, so no link is followed opening it), when it is a
// regular file: a FIFO, a device or a socket is refused without waiting on it.
std::optional<std::string> read_regular(const stdfs::path& real, size_t most, bool& whole) {
  int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(most, '\0');
  size_t got = 0;
  while (got < most) {
    ssize_t n = ::read(fd, bytes.data() + got, most - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  whole = got < most || static_cast<uint64_t>(info.st_size) <= most;
  return bytes;
}

// The text of the instruction file `name` in the project whose real path is `real_root`, when it is
// a regular file inside the project and what was read of it is valid UTF-8.
std::optional<std::string> instruction_text(const stdfs::path& real_root, const char* name) {
  std::error_code error;
  stdfs::path real = stdfs::canonical(real_root / name, error);
  if (error || !below(real_root, real)) return std::nullopt;
  bool whole = true;
  auto bytes = read_regular(real, kMostInstructionBytes, whole);
  if (!bytes) return std::nullopt;
  // A file longer than what was read may have a character cut at the end of the read part.
  if (!whole) bytes->resize(bytes->size() - utf8::incomplete_tail(*bytes));
  if (!utf8::is_valid(*bytes)) return std::nullopt;
  return std::string(unicode::first_chars(*bytes, kInstructionChars));
}

// The project's instruction piece, with its leading empty line; empty when neither file can be used.
std::string instruction_piece(const std::string& root) {
  std::error_code error;
  stdfs::path real_root = stdfs::canonical(root, error);
  if (error) return {};
  for (const char* name : kInstructionFiles)
    if (auto text = instruction_text(real_root, name))
      return fmt::format("\n\nThe project's instructions, from {}:\n\n{}", name, *text);
  return {};
}

std::string today(const WallClock& now) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  uint64_t ms = since_epoch < 0 ? 0 : static_cast<uint64_t>(since_epoch);
  return system::time::format_rfc3339_ms(ms).substr(0, 10);
}

}  // namespace

std::string system_prompt(const turn::Request& request, const std::string& root) {
  return system_prompt(request, root, [] { return std::chrono::system_clock::now(); });
}

std::string system_prompt(const turn::Request& request, const std::string& root, const WallClock& now) {
  std::error_code error;
  // A folder, or the file a linked working tree has, links followed.
  bool git = stdfs::exists(stdfs::path(root) / ".git", error) && !error;
  std::string out = fmt::format(
      "You are a coding agent working in Quorbelin, a desktop workspace, on the user's own machine.\n"
      "You are working in {}{}. Today is {}. The platform is {}.\n\n{}",
      request.root, git ? ", a git repository" : "", today(now), "linux", kGuidelines);
  if (request.instructions) out += fmt::format("\n\n{}", *request.instructions);
  if (request.plan)
    out += fmt::format("\n\n{}", kPlanMode);
  else if (computer::ENABLED.load())
    out += fmt::format("\n\n{}", kComputerUse);
  out += instruction_piece(root);
  if (std::string_view service = unicode::trim(request.system_prompt); !service.empty())
    out += fmt::format("\n\n{}", service);
  return out;
}

}  // namespace quorbelin::harness::agent::prompt
