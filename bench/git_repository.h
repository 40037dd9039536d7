// The git repository the benchmarks of git work share: committed files of 20 lines in folders of
// 100 (10,000 files unless asked otherwise), then some of them edited and some new untracked files
// beside them, their times and the index's as asked. Each shape is made once per program, in a
// temporary HOME of its own (so the person's git configuration stays out of the measurement), and
// removed at exit.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "system/host.h"
#include "system/process.h"

namespace quorbelin::bench {

// Runs git in `dir` (on the index file `index` when given) and ends the program when it fails.
inline void run_git(const std::filesystem::path& dir, std::initializer_list<std::string_view> args,
                    const std::optional<std::filesystem::path>& index = std::nullopt) {
  auto cmd = system::host::host_command("git").append(args).dir(dir);
  if (index) cmd.set_env("GIT_INDEX_FILE", index->native());
  auto out = system::process::run(cmd);
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "git failed: %s\n", out ? out->err.c_str() : out.error().message.c_str());
    std::exit(1);
  }
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// When the repository's files were written, next to its index.
enum class Timestamps {
  AsWritten,   // all in the moment the fixture is made, the index in the same second as the files
  IndexNewer,  // every file a minute older than the index, so that no entry is racily clean
  IndexOlder,  // the tracked files two minutes old, the index one minute, the edits and new files now
};

// Sets the modification time of every file below `root` (not of the git folder) `seconds` back.
inline void age_files(const std::filesystem::path& root, int seconds) {
  namespace stdfs = std::filesystem;
  auto when = stdfs::file_time_type::clock::now() - std::chrono::seconds(seconds);
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) stdfs::last_write_time(it->path(), when);
  }
}

// The repository with `modified` of its `files` files (in folders of 100) edited and `untracked`
// new ones, its objects packed as in a cloned repository or loose as right after a commit.
inline std::filesystem::path tracked_repository(int modified, int untracked, bool packed, int files = 10000,
                                                Timestamps times = Timestamps::AsWritten) {
  namespace stdfs = std::filesystem;
  static struct Home {
    std::string path = (stdfs::temp_directory_path() / "bench-git-home-XXXXXX").native();
    Home() {
      if (!::mkdtemp(path.data())) std::exit(1);
      ::setenv("HOME", path.c_str(), 1);
      ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    }
    ~Home() {
      std::error_code ec;
      stdfs::remove_all(path, ec);
    }
  } home;
  stdfs::path root =
      stdfs::path(home.path) / ("repo-" + std::to_string(modified) + "-" + std::to_string(untracked) +
                                (packed ? "-packed" : "-loose") + "-" + std::to_string(files) + "-" +
                                std::to_string(static_cast<int>(times)));
  if (stdfs::exists(root)) return root;
  std::string body;
  for (int line = 0; line < 20; ++line) body += "line " + std::to_string(line) + " of a tracked source file\n";
  int folders = (files + 99) / 100;
  for (int n = 0; n < files; ++n)
    write_file(root / ("dir" + std::to_string(n % folders)) / ("file" + std::to_string(n / folders) + ".txt"),
               body);
  if (times == Timestamps::IndexOlder) age_files(root, 120);
  run_git(root, {"init", "-q", "-b", "main"});
  run_git(root, {"add", "-A"});
  run_git(root, {"-c", "user.name=bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "tracked"});
  if (packed) run_git(root, {"gc", "-q"});
  if (times == Timestamps::IndexOlder) {
    run_git(root, {"status", "--porcelain"});
    std::filesystem::last_write_time(root / ".git" / "index",
                                     stdfs::file_time_type::clock::now() - std::chrono::seconds(60));
  }
  for (int i = 0; i < modified; ++i)
    write_file(root / ("dir" + std::to_string(i % folders)) / ("file" + std::to_string(i / folders) + ".txt"),
               body + "added line\n");
  for (int i = 0; i < untracked; ++i) write_file(root / "new" / ("file" + std::to_string(i) + ".txt"), body);
  if (times == Timestamps::IndexNewer) age_files(root, 60);
  // Settle the index once, as a person's own git would; an index meant older than the edits stays.
  if (times != Timestamps::IndexOlder) run_git(root, {"status", "--porcelain"});
  return root;
}

}  // namespace quorbelin::bench
