#include "workspace/test_repo.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "system/process.h"
#include "system/text.h"

namespace quorbelin::workspace::testing {
namespace stdfs = std::filesystem;
using system::testing::write_file;

void isolate_git() {
  // Kept to the end of the process, then removed with the process's other statics.
  static system::testing::TempDir home;
  static bool done = [] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_GLOBAL"}) ::unsetenv(name);
    write_file(home.path() / ".gitconfig",
               "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n"
               "[commit]\n\tgpgsign = false\n");
    return true;
  }();
  (void)done;
}

// Set before main, while the process has one thread: changing the environment races with every
// thread that starts a program (an engine's background work reads it to spawn).
[[maybe_unused]] const bool isolated_at_start = (isolate_git(), true);

std::string sh(const stdfs::path& dir, std::string_view script) {
  isolate_git();
  auto cmd = system::process::Command("/bin/sh").append({"-c", script}).dir(dir);
  auto out = system::process::run(cmd);
  if (!out) {
    ADD_FAILURE() << "cannot run /bin/sh: " << out.error().message;
    return {};
  }
  if (!out->status.success()) ADD_FAILURE() << "script failed: " << script << "\n" << out->err;
  return out->out;
}

Repo::Repo(bool init) {
  isolate_git();
  if (init) sh(root(), "git init -q");
}

void Repo::write(std::string_view rel, std::string_view text) const { write_file(dir_ / rel, text); }

void Repo::commit_all(std::string_view message) const {
  sh(root(), "git add -A && git commit -q -m '" + std::string(message) + "'");
}

void Repo::add_submodule(std::string_view rel) const {
  system::testing::TempDir source;
  sh(source.path(), "git init -q && echo s > s.txt && git add -A && git commit -q -m s");
  sh(root(), "git -c protocol.file.allow=always submodule add -q '" + source.path().native() + "' '" +
                 std::string(rel) + "' && git commit -q -m submodule");
}

GitShim::GitShim() {
  isolate_git();
  auto real = system::process::find_executable("git", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  if (!real) {
    ADD_FAILURE() << "no git on PATH";
    return;
  }
  // Arguments end with a unit separator and calls with a record separator, so arguments holding
  // line feeds are logged whole.
  system::testing::write_script(dir_ / "git", "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036'; } >> '" +
                                                  (dir_ / "log").native() + "'\nexec '" + real->native() + "' \"$@\"\n");
  system::testing::prepend_path(dir_.path());
}

std::vector<std::vector<std::string>> GitShim::calls() const {
  std::error_code ec;
  if (!stdfs::exists(dir_ / "log", ec)) return {};
  std::string text = system::testing::read_file(dir_ / "log");
  std::vector<std::vector<std::string>> calls;
  for (std::string_view record : system::text::split(text, '\036')) {
    if (record.empty()) continue;
    auto& args = calls.emplace_back();
    for (std::string_view arg : system::text::split(record, '\037')) args.emplace_back(arg);
    args.pop_back();  // every argument ends with a separator, so the last piece is empty
  }
  return calls;
}

std::vector<std::string> GitShim::commands() const {
  std::vector<std::string> names;
  for (const auto& args : calls()) {
    size_t i = 0;
    while (i < args.size() && args[i].starts_with("-")) i += args[i] == "-c" ? 2 : 1;
    names.push_back(i < args.size() ? args[i] : "");
  }
  return names;
}

void GitShim::clear() const {
  std::error_code ec;
  stdfs::remove(dir_ / "log", ec);
}

}  // namespace quorbelin::workspace::testing
