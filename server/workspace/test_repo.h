// Real git repositories in temporary folders for the workspace and watcher tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "system/test_support.h"

namespace quorbelin::workspace::testing {

// Points HOME and the XDG folders at a fresh folder holding a git configuration of its own (name,
// e-mail, default branch main) and keeps the system configuration out, so the person's git
// settings never reach a test. Lives for the whole test process.
void isolate_git();

// Runs `script` with /bin/sh in `dir` and returns its standard output; a failing script fails the
// current test with its standard error.
std::string sh(const std::filesystem::path& dir, std::string_view script);

// A temporary folder, made a repository unless asked not to.
class Repo {
 public:
  explicit Repo(bool init = true);
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view rel) const { return dir_ / rel; }
  void write(std::string_view rel, std::string_view text) const;
  std::string run(std::string_view script) const { return sh(root(), script); }
  void commit_all(std::string_view message = "commit") const;
  // Adds a submodule at `rel` holding a committed "s.txt" ("s\n") and commits it; the submodule's
  // repository lives under .git/modules, as "git submodule add" puts it.
  void add_submodule(std::string_view rel) const;

 private:
  system::testing::TempDir dir_;
};

// A `git` first on this process's PATH that logs every call and runs the real git: the count of
// git processes an operation starts, and their arguments, as the operating system saw them.
class GitShim {
 public:
  GitShim();
  // Every call since the last clear(), each as its argument list.
  std::vector<std::vector<std::string>> calls() const;
  size_t count() const { return calls().size(); }
  // The git commands run (the first argument after the global options), in order.
  std::vector<std::string> commands() const;
  void clear() const;

 private:
  system::testing::TempDir dir_;
};

}  // namespace quorbelin::workspace::testing
