#include "workspace/test_repo.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "system/process.h"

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

}  // namespace quorbelin::workspace::testing
