/*
 * Works out what a new terminal starts with: one map of variables, built first and then changed in
 * place, and the folder to open. base_environment makes the map from the host's and the login's
 * variables, and apply_env_entries and apply_detect_locale edit it. start_folder reads the
 * finished map when it expands the "cwd" setting, so it has to come last. It is also the one
 * function here that looks beyond its arguments, at this process's own environment and at the file
 * system.
 */
#include "settings/terminal.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/unicode.h"
#include "base/utf8.h"

namespace quorbelin::settings {
namespace {

// What a terminal keeps of the application's environment when it does not inherit it.
constexpr std::array<std::string_view, 12> kept_without_inheritance{"HOME",
                                                                    "USER",
                                                                    "PATH",
                                                                    "LANG",
                                                                    "SHELL",
                                                                    "TMPDIR",
                                                                    "LOGNAME",
                                                                    "DISPLAY",
                                                                    "SystemRoot",
                                                                    "WAYLAND_DISPLAY",
                                                                    "XDG_RUNTIME_DIR",
                                                                    "DBUS_SESSION_BUS_ADDRESS"};

// A variable that breaks the web view's rendering in the application and means nothing to a shell.
constexpr std::string_view dropped_variable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// Empty text counts as blank too, since all_of holds for an empty range.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// The pointer leads into `env` and lasts only as long as that entry does; null means the variable
// is unset, which differs from set but empty.
const std::string* lookup(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

}  // namespace

std::string expand_placeholders(std::string_view text, std::optional<std::string_view> workspace,
                                const Environment& env) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("${", i);
    if (open == std::string_view::npos) break;
    // The first "}" closes the placeholder, so nothing nests: "${env:${X}}" looks up the name
    // "${X" and leaves the last "}" as text.
    size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(text, i, open - i);
    std::string_view inner = text.substr(open + 2, close - open - 2);
    if (inner == "workspaceFolder") {
      if (workspace) out.append(*workspace);
    } else if (inner.starts_with("env:")) {
      if (const auto* value = lookup(env, std::string(inner.substr(4)))) out.append(*value);
    } else {
      // Copies the placeholder with its braces: in "a${other}b", open is 1 and close is 8, so
      // eight characters go over unchanged.
      out.append(text, open, close + 1 - open);
    }
    // Continues behind the placeholder in `text`, not in `out`, so a value that itself holds
    // "${...}" is inserted as it is and not expanded again.
    i = close + 1;
  }
  // Adds what follows the last closed placeholder. At the end of the text `i` equals its size,
  // which append accepts and adds nothing for.
  out.append(text, i);
  return out;
}

Environment base_environment(const TerminalSettings& terminal, const Environment& host,
                             const Environment& login) {
  Environment env;
  // The order decides who wins: the login environment comes second and overwrites the host's
  // values.
  for (const Environment* source : {&host, &login}) {
    for (const auto& [name, value] : *source) {
      // A login pair skipped here does not hide the host's: a valid host value of the same name
      // stays.
      if (!utf8::is_valid(name) || !utf8::is_valid(value)) continue;
      env.insert_or_assign(name, value);
    }
  }
  if (!terminal.inherit_env) {
    std::erase_if(env, [](const auto& pair) {
      return std::find(kept_without_inheritance.begin(), kept_without_inheritance.end(), pair.first) ==
             kept_without_inheritance.end();
    });
  }
  env.erase(std::string(dropped_variable));
  return env;
}

void apply_env_entries(const TerminalSettings& terminal, Environment& env,
                       std::optional<std::string_view> workspace) {
  // The copy keeps the entries independent of each other. Expanded against `env` itself,
  // B="${env:A}" would see the A that an entry had just set.
  const Environment base = env;
  for (const auto& [name, value] : terminal.env) {
    if (value)
      env.insert_or_assign(name, expand_placeholders(*value, workspace, base));
    else
      env.erase(name);
  }
}

bool names_utf8(std::string_view lang) {
  std::string lower = unicode::lower_ascii(lang);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

std::string utf8_locale(std::string_view lang) {
  // A mark that is not found gives npos, the largest value, so min picks the one that exists, or
  // the whole text when neither does. "sr_RS@latin" gives "sr_RS"; "C" has no "_" and falls to
  // "en_US".
  std::string_view head = lang.substr(0, std::min(lang.find('.'), lang.find('@')));
  if (head.find('_') == std::string_view::npos) head = "en_US";
  return std::string(head) + ".UTF-8";
}

void apply_detect_locale(DetectLocale rule, Environment& env) {
  if (rule == DetectLocale::Off) return;
  const std::string* lang = lookup(env, "LANG");
  std::string_view current = lang ? std::string_view(*lang) : std::string_view();
  if (rule == DetectLocale::Auto && names_utf8(current)) return;
  // `current` may view the very string being replaced; utf8_locale has built its new string before
  // the assignment overwrites it.
  env.insert_or_assign("LANG", utf8_locale(current));
}

std::filesystem::path start_folder(const TerminalSettings& terminal, const Environment& env,
                                   const std::optional<std::filesystem::path>& folder,
                                   std::string_view workspace) {
  std::filesystem::path start;
  if (folder) {
    start = *folder;
  } else {
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    start = home ? home : "/";
  }
  if (!terminal.cwd || is_blank(*terminal.cwd)) return start;
  // The "/" of std::filesystem drops the left side when the right one is absolute, which is how an
  // absolute setting stands for itself.
  std::filesystem::path chosen = start / expand_placeholders(*terminal.cwd, workspace, env);
  std::error_code ec;
  // With an error code given, a path that cannot be examined yields false instead of an exception,
  // and the terminal opens in `start`.
  if (std::filesystem::is_directory(chosen, ec)) return chosen;
  return start;
}

}  // namespace quorbelin::settings
