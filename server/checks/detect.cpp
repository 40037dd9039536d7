/*
 * Tries a fixed sequence of project kinds and returns at the first match, so a later step is
 * reached only when those before it gave nothing. The package script and Makefile steps read file
 * contents; the others judge by which files and folders exist. A file that cannot be read, decoded
 * or parsed becomes nullopt, which hands control to the next step instead of reporting an error.
 * The command-only entry point runs the same search and drops the list of defining files.
 */
#include "checks/detect.h"

#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "checks/parse.h"
#include "system/environment.h"

namespace quorbelin::checks::detect {
namespace {

namespace fs = std::filesystem;
using system::environment::find_program;

// Both follow symbolic links; a missing name, or one of the other kind, is neither.
bool is_file(const fs::path& p) {
  // The overload with an error_code does not throw on a file system error; it returns false, and
  // the code itself is ignored.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The file's text when it can be read and is valid UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
  if (!is_file(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream, not `text`: inserting an empty file sets failbit on `text`, yet an
  // empty file is still a valid, empty result.
  if (in.bad()) return std::nullopt;
  std::string s = std::move(text).str();
  if (!utf8::is_valid(s)) return std::nullopt;
  return s;
}

std::optional<std::string> package_script(const fs::path& project) {
  auto text = read_text(project / "package.json");
  if (!text) return std::nullopt;
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
  // turns into no match.
  Json package = Json::parse(*text, nullptr, false);
  if (package.is_discarded() || !package.is_object()) return std::nullopt;
  auto scripts = package.find("scripts");
  if (scripts == package.end() || !scripts->is_object()) return std::nullopt;

  struct Lock {
    std::string_view file, runner;
  };
  static constexpr std::array<Lock, 4> kLocks{
      {{"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"}, {"bun.lockb", "bun"}, {"bun.lock", "bun"}}};
  std::string_view runner = "npm";
  // A lock file counts only if its runner is also on the search path; otherwise the loop goes on.
  // With pnpm and yarn locks but only yarn installed, the runner is yarn.
  for (const Lock& lock : kLocks) {
    if (is_file(project / lock.file) && find_program(lock.runner)) {
      runner = lock.runner;
      break;
    }
  }

  // A script that is blank or not a string is treated as absent, so a blank "check" still lets
  // "test" be chosen.
  auto usable = [&](std::string_view name) {
    auto script = scripts->find(name);
    return script != scripts->end() && script->is_string() &&
           !unicode::trim(script->get_ref<const std::string&>()).empty();
  };
  std::string_view script = usable("check") ? "check" : usable("test") ? "test" : "";
  if (script.empty()) return std::nullopt;
  if (runner == "npm" && script == "test") return "npm test";
  return std::string(runner) + " run " + std::string(script);
}

bool pytest_project(const fs::path& project) {
  for (std::string_view marker : {"pyproject.toml", "setup.cfg", "pytest.ini", "tox.ini", "setup.py"})
    if (is_file(project / marker)) return true;
  return is_dir(project / "tests");
}

// Whether one of the lines declares `target`: the text before its first colon, trimmed, is the
// target and no "=" follows that colon (so "check := x" assigns a variable).
bool declares(const std::vector<std::string_view>& lines, std::string_view target) {
  for (std::string_view line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (unicode::trim(line.substr(0, colon)) != target) continue;
    // Only the character right after the colon matters: "check := x" is skipped, while "check:: a"
    // has a second colon there and counts as a target.
    if (colon + 1 < line.size() && line[colon + 1] == '=') continue;
    return true;
  }
  return false;
}

std::optional<std::string> make_target(const fs::path& project) {
  auto text = read_text(project / "Makefile");
  if (!text) return std::nullopt;
  auto lines = parse::lines(*text);
  if (declares(lines, "check")) return "make check";
  if (declares(lines, "test")) return "make test";
  return std::nullopt;
}

}  // namespace

std::optional<Detected> detected(const fs::path& project) {
  if (auto script = package_script(project)) return Detected{*script, {"package.json"}};
  if (is_file(project / "Cargo.toml")) return Detected{"cargo test", {"Cargo.toml"}};
  if (pytest_project(project)) {
    // python3 is the fallback and is not looked up. The defining files start empty and stay so
    // when just a tests folder made the project match.
    Detected pytest{std::string(find_program("python") ? "python" : "python3") + " -m pytest -q", {}};
    // pytest reads its options (plug-ins to load among them) from the first of these it finds.
    for (std::string_view config : {"pytest.ini", "pyproject.toml", "tox.ini", "setup.cfg", "conftest.py"})
      if (is_file(project / config)) pytest.defined_by.emplace_back(config);
    return pytest;
  }
  if (is_file(project / "go.mod")) return Detected{"go test ./...", {"go.mod"}};
  if (auto target = make_target(project)) return Detected{*target, {"Makefile"}};
  if (is_file(project / "mix.exs")) return Detected{"mix test", {"mix.exs"}};
  return std::nullopt;
}

std::optional<std::string> command(const fs::path& project) {
  auto found = detected(project);
  return found ? std::optional(std::move(found->command)) : std::nullopt;
}

}  // namespace quorbelin::checks::detect
