// Check command detection over real project folders, with stand-in pnpm, yarn, bun and python on a
// temporary search path.
#include "checks/detect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::checks::detect {
namespace {

namespace fs = std::filesystem;
using system::testing::TempDir;
using system::testing::write_file;
using system::testing::write_script;

// A folder entry: a file with this text, or (the text "/") a folder.
using Entries = std::map<std::string, std::string>;

// Each row builds its own project folder and search path, then compares the command found; nullopt
// means that no step may match.
TEST(Detect, PicksTheFirstMatchingStepInOrder) {
  // The guard is created before either variable is changed, because the rows below overwrite PATH
  // for the whole process.
  system::testing::SavedEnv saved({"PATH", "QUORBELIN_LOGIN_ENV"});
  ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);  // the search path is this process's
  // `programs` lists the executables this row can find. A row with a lock file but no matching
  // program therefore tests the fallback to npm.
  struct Case {
    std::string_view what;
    Entries entries;
    std::vector<std::string> programs;
    std::optional<std::string> command;
  } cases[] = {
      {"blank check, real test", {{"package.json", R"({"scripts":{"check":"  ","test":"jest"}})"}}, {}, "npm test"},
      {"check wins over test", {{"package.json", R"({"scripts":{"check":"tsc","test":"jest"}})"}}, {}, "npm run check"},
      {"a script that is not a string", {{"package.json", R"({"scripts":{"check":1,"test":{}}})"}, {"mix.exs", ""}}, {}, "mix test"},
      {"no scripts beside Cargo.toml", {{"package.json", R"({"name":"x"})"}, {"Cargo.toml", ""}}, {}, "cargo test"},
      {"scripts of the wrong kind", {{"package.json", R"({"scripts":["test"]})"}, {"Cargo.toml", ""}}, {}, "cargo test"},
      {"broken package.json beside go.mod", {{"package.json", "{not json"}, {"go.mod", "module x"}}, {}, "go test ./..."},
      {"package.json that is not UTF-8", {{"package.json", "{\"scripts\":{\"test\":\"\xff\"}}"}, {"go.mod", ""}}, {}, "go test ./..."},
      {"bun.lock without bun", {{"package.json", R"({"scripts":{"test":"t"}})"}, {"bun.lock", ""}}, {}, "npm test"},
      {"bun.lock with bun", {{"package.json", R"({"scripts":{"test":"t"}})"}, {"bun.lock", ""}}, {"bun"}, "bun run test"},
      {"pnpm over yarn", {{"package.json", R"({"scripts":{"test":"t"}})"}, {"pnpm-lock.yaml", ""}, {"yarn.lock", ""}},
       {"pnpm", "yarn"}, "pnpm run test"},
      {"yarn when pnpm is missing", {{"package.json", R"({"scripts":{"check":"c"}})"}, {"pnpm-lock.yaml", ""}, {"yarn.lock", ""}},
       {"yarn"}, "yarn run check"},
      {"a lock file that is a folder", {{"package.json", R"({"scripts":{"test":"t"}})"}, {"yarn.lock", "/"}}, {"yarn"}, "npm test"},
      {"tests folder, python installed", {{"tests", "/"}}, {"python"}, "python -m pytest -q"},
      {"tests folder, no python", {{"tests", "/"}}, {}, "python3 -m pytest -q"},
      {"tests as a file", {{"tests", "x"}}, {}, std::nullopt},
      {"pyproject.toml", {{"pyproject.toml", ""}, {"go.mod", ""}}, {}, "python3 -m pytest -q"},
      {"a variable named check", {{"Makefile", "check := lint\ntest:\n\tgo test\n"}}, {}, "make test"},
      {"an indented check target", {{"Makefile", "  check  : build\n\ttrue\ntest:\n"}}, {}, "make check"},
      {"check with a double colon", {{"Makefile", "check:: a b\r\n"}}, {}, "make check"},
      {"a bare check target", {{"Makefile", "all:\ncheck:"}}, {}, "make check"},
      {"makefile in lower case", {{"makefile", "check:\n"}}, {}, std::nullopt},
      {"GNUmakefile", {{"GNUmakefile", "check:\n"}, {"mix.exs", ""}}, {}, "mix test"},
      {"mix.exs alone", {{"package.json", R"({"scripts":{}})"}, {"mix.exs", ""}}, {}, "mix test"},
      {"an empty folder", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both folders are new for each row, so a file or program left by an earlier row cannot
    // produce a match here.
    TempDir project, bin;
    for (const auto& [name, text] : c.entries) {
      // An entry whose text is "/" becomes a folder, which lets a row give a folder the name of a
      // lock file, or make "tests" a folder in one row and a file in another.
      if (text == "/") fs::create_directory(project / name);
      else write_file(project / name, text);
    }
    // Detection only looks these programs up, so a script that would just exit is enough. PATH is
    // then set to this folder alone, which keeps tools installed on the machine from changing a
    // row's result.
    for (const auto& program : c.programs) write_script(bin / program, "exit 0");
    ::setenv("PATH", bin.path().c_str(), 1);
    EXPECT_EQ(command(project.path()), c.command) << c.what;
  }
}

// Covers a link to a real file, then a dangling link alone, and finally counts the folder's
// entries to show that detection added none.
TEST(Detect, FollowsSymbolicLinksAndNeverWrites) {
  TempDir project, elsewhere;
  write_file(elsewhere / "Cargo.toml", "");
  // The target lies outside the project, so a match here depends on the file check following the
  // link.
  fs::create_symlink(elsewhere / "Cargo.toml", project / "Cargo.toml");
  fs::create_symlink(elsewhere / "missing", project / "go.mod");  // dangling: does not match
  // Cargo is tried before Go, so this result says nothing yet about the dangling go.mod; the next
  // check, with the Cargo link gone, does.
  EXPECT_EQ(command(project.path()), "cargo test");
  // Removing a symbolic link deletes the link itself and leaves its target in place.
  fs::remove(project / "Cargo.toml");
  EXPECT_EQ(command(project.path()), std::nullopt);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(project.path())) ++entries;
  // The dangling go.mod link is still listed as an entry, so it is the one expected here; a file
  // written by detection would raise the count.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace quorbelin::checks::detect
