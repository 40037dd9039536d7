/*
 * Checks the choice between a helper and the desktop application at two levels. The first tests
 * call the entry functions inside the test process, with folders made under the temporary
 * directory and a runner that only records which road was taken. The later tests start the built
 * executable as a child process and compare its exit status and output, or read its ELF file for
 * the libraries it names. The in-process tests change environment variables and the working
 * folder, which belong to the whole process, so they must not run on parallel threads.
 */
#include "entry.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::desktop::entry {
namespace {

namespace fs = std::filesystem;

// Puts the program name in front, so the cases list only what follows argv[0]; an empty list
// becomes an argument count of 1. No null pointer ends the array, which is enough because
// match_helper goes by the count.
std::optional<Helper> match(std::vector<const char*> args) {
  args.insert(args.begin(), "quorbelin");
  return match_helper(static_cast<int>(args.size()), args.data());
}

TEST(EntryTest, OnlyTheWholeFirstArgumentSelectsAHelper) {
  struct Case {
    std::vector<const char*> args;
    std::optional<Helper> helper;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--opencode-bridge"}, Helper::OpencodeBridge},
      {{"--api-bridge", "extra", "args"}, Helper::ApiBridge},
      {{"--permission-hook", "claude"}, Helper::PermissionHook},
      {{"--system-prompt-hook"}, Helper::SystemPromptHook},
      {{"--hook", "boundedWaits", "codex"}, Helper::Hook},
      {{"--mcp-proxy"}, Helper::McpProxy},  // wrong argument count: still the proxy, which reports it
      {{"--API-BRIDGE"}, std::nullopt},
      {{"--hook=boundedWaits"}, std::nullopt},
      {{"--hooks"}, std::nullopt},
      {{"-hook"}, std::nullopt},
      {{""}, std::nullopt},
      {{"--automation", "--hook"}, std::nullopt},  // a later switch is not looked at
  };
  for (const Case& c : cases) {
    // An empty list has no first element to name, hence the guard.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(match(c.args), c.helper);
  }
}

// Gives each test an empty folder of its own. The process id in its name keeps test processes
// running side by side apart, while tests within one process reuse the same path one after the
// other.
class ProgramNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quorbelin-entry-" + std::to_string(getpid()));
    // Clears what an interrupted run with the same process id may have left, since a stale entry
    // would turn an expected false into true.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Makes `data/applications/<id>.desktop` as a file, a folder or a link to a file.
  void make_entry(const fs::path& data, std::string_view kind) {
    // The relative path comes from the same function that launcher_entry uses, so both sides
    // follow a change of the identifier together.
    fs::path entry = data / config::launcher_entry_relative();
    fs::create_directories(entry.parent_path());
    if (kind == "file") std::ofstream(entry) << "[Desktop Entry]\n";
    if (kind == "folder") fs::create_directories(entry);
    // The link points to a real file in the root folder, so the check has to follow it to find a
    // regular file.
    if (kind == "link") {
      std::ofstream(root_ / "target.desktop") << "[Desktop Entry]\n";
      fs::create_symlink(root_ / "target.desktop", entry);
    }
  }

  fs::path root_;
};

TEST_F(ProgramNameTest, AnAppImageTakesTheIdentifierOnlyWithItsLauncherEntry) {
  // Only HOME has an entry for the first half of the test; the folder for XDG_DATA_HOME does not
  // exist until the link is made in it further down. That is how the expectation that
  // XDG_DATA_HOME wins shows there is no falling back to HOME.
  fs::path xdg = root_ / "xdg", home = root_ / "home";
  make_entry(home / ".local/share", "file");
  EXPECT_TRUE(sets_program_name(nullptr, nullptr, nullptr)) << "outside an AppImage always";
  EXPECT_TRUE(sets_program_name(nullptr, xdg.c_str(), home.c_str()));
  EXPECT_TRUE(sets_program_name("/x.AppImage", nullptr, home.c_str()))
      << "HOME/.local/share without XDG_DATA_HOME";
  EXPECT_FALSE(sets_program_name("/x.AppImage", xdg.c_str(), home.c_str())) << "XDG_DATA_HOME wins over HOME";
  EXPECT_FALSE(sets_program_name("/x.AppImage", nullptr, nullptr)) << "no data folder at all";
  EXPECT_FALSE(sets_program_name("/x.AppImage", "", home.c_str()))
      << "an empty XDG_DATA_HOME is used as it stands";

  make_entry(xdg, "link");
  EXPECT_TRUE(sets_program_name("/x.AppImage", xdg.c_str(), nullptr)) << "a link to a regular file counts";
  fs::path folder = root_ / "folder";
  make_entry(folder, "folder");
  EXPECT_FALSE(sets_program_name("/x.AppImage", folder.c_str(), nullptr)) << "a folder is no launcher entry";
}

TEST_F(ProgramNameTest, ARelativeDataFolderIsLookedUpFromTheWorkingFolder) {
  make_entry(root_ / "rel", "file");
  // The working folder belongs to the process, so it is put back before the last check. The check
  // in between is an EXPECT, which carries on after a failure and so still reaches the restoring
  // line.
  fs::path before = fs::current_path();
  fs::current_path(root_);
  EXPECT_TRUE(sets_program_name("/x.AppImage", "rel", "/nonexistent"));
  fs::current_path(before);
  // The same relative value now finds nothing, because it is resolved from the original folder and
  // not from HOME.
  EXPECT_FALSE(sets_program_name("/x.AppImage", "rel", root_.c_str()));
}

TEST_F(ProgramNameTest, OnlyARenderNodeCountsAsAGraphicsDevice) {
  // The folder is built up step by step: while it is missing, opening it gives an error code and
  // the loop in has_render_node never runs; then "by-path" and "card0" are present but lack the
  // "renderD" prefix; only "renderD128" turns the answer to true.
  fs::path dri = root_ / "dri";
  EXPECT_FALSE(has_render_node(dri)) << "no folder at all (a container, a virtual machine)";
  fs::create_directories(dri / "by-path");
  std::ofstream(dri / "card0") << "";
  EXPECT_FALSE(has_render_node(dri)) << "a display card alone";
  std::ofstream(dri / "renderD128") << "";
  EXPECT_TRUE(has_render_node(dri));
}

// What the runner was asked to do. The initial values mean "not called", so a test can also prove
// that a road was not taken.
struct Recorded {
  std::optional<Helper> helper;
  std::string program_name;
  bool desktop = false;
};

// The callbacks hold a reference to the record, which must therefore outlive the runner. The
// helper returns 7 and the desktop 0, so the status returned by main also shows which callback it
// came from.
Runner recording(Recorded& r) {
  return Runner{
      .run_helper =
          [&](Helper h) {
            r.helper = h;
            return 7;
          },
      .set_program_name = [&](const char* name) { r.program_name = name; },
      .run_desktop =
          [&] {
            r.desktop = true;
            return 0;
          },
  };
}

TEST(EntryMainTest, AHelperLeavesTheEnvironmentAndProgramNameAlone) {
  // With these variables absent, a value set on the helper road would show up below. Without
  // APPIMAGE the desktop road would certainly set the program name, so the empty name proves that
  // this step was skipped.
  unsetenv("GTK_USE_PORTAL");
  unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  unsetenv("APPIMAGE");
  Recorded r;
  const char* argv[] = {"quorbelin", "--api-bridge", "more"};
  EXPECT_EQ(main(3, argv, recording(r)), 7) << "the helper's status is the process status";
  EXPECT_EQ(r.helper, Helper::ApiBridge);
  EXPECT_FALSE(r.desktop);
  EXPECT_EQ(r.program_name, "");
  EXPECT_EQ(std::getenv("GTK_USE_PORTAL"), nullptr);
  EXPECT_EQ(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), nullptr);
}

TEST(EntryMainTest, TheDesktopRoadSetsTheProgramNameAndPortalDefault) {
  struct Case {
    const char* before;
    const char* after;
  };
  // Absent becomes "1", while "0" and the empty string stay: setenv without overwriting counts an
  // empty variable as present.
  for (Case c : {Case{nullptr, "1"}, Case{"0", "0"}, Case{"", ""}}) {
    if (c.before)
      setenv("GTK_USE_PORTAL", c.before, 1);
    else
      unsetenv("GTK_USE_PORTAL");
    // Outside an AppImage the identifier is taken whatever launcher entries the machine has, which
    // keeps the program name check independent of it.
    unsetenv("APPIMAGE");
    Recorded r;
    const char* argv[] = {"quorbelin", "--automation", "--hook"};
    EXPECT_EQ(main(3, argv, recording(r)), 0);
    EXPECT_TRUE(r.desktop);
    EXPECT_FALSE(r.helper);
    EXPECT_EQ(r.program_name, config::kIdentifier);
    ASSERT_NE(std::getenv("GTK_USE_PORTAL"), nullptr);
    EXPECT_STREQ(std::getenv("GTK_USE_PORTAL"), c.after);
  }
}

TEST(EntryMainTest, TheDesktopRoadPaintsOnTheProcessorOnlyWithoutAGraphicsDevice) {
  const char* argv[] = {"quorbelin"};
  unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  Recorded r;
  EXPECT_EQ(main(1, argv, recording(r)), 0);
  const char* chosen = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  // The outcome depends on the machine running the test, so the expectation asks the same question
  // about /dev/dri as main does.
  if (has_render_node("/dev/dri"))
    EXPECT_EQ(chosen, nullptr) << "a real graphics device paints";
  else
    EXPECT_STREQ(chosen, "1");
  // A value set beforehand survives on either kind of machine: with a render node main does not
  // touch the variable, and without one it does not overwrite it.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", 1);
  EXPECT_EQ(main(1, argv, recording(r)), 0);
  EXPECT_STREQ(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "0") << "the person's own choice stands";
  unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
}

// Runs `program` with the environment `env` alone (by default empty: no display, no session bus,
// no HOME) and returns its exit status and what it wrote to the descriptor `capture` (standard
// error unless told). The sanitizer's own settings (its suppressions) are passed on.
std::pair<int, std::string> run_program(const std::string& program, std::vector<std::string> args,
                                        std::vector<std::string> env = {}, int capture = STDERR_FILENO) {
  // The child gets only the listed variables and inherits none, so this one has to be copied by
  // hand.
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
  int out[2];
  if (pipe(out) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they were added: the write end takes the place of
  // the captured descriptor, then the read end, of use only to the parent, is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], capture);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // A helper that reads its input meets the end at once instead of waiting for the terminal of the
  // test run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // The pointers refer to the strings' own storage, so the program name has to be inserted before
  // this and neither list may change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading; while it stays open, read never reports
  // the end and the loop below would hang.
  close(out[1]);
  std::string text;
  char buf[512];
  // The output is drained before waiting for the child. The other way round, a child that fills
  // the pipe would block on writing while the parent waits for it to end.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  // Checked only now so that both pipe ends are closed on this path too; pid is not usable after a
  // failed spawn.
  if (spawned != 0) return {-1, "spawn failed"};
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported as shells do it: signal 11 gives 139, which cannot be mistaken
  // for the small statuses expected here.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

std::pair<int, std::string> run_without_display(std::vector<std::string> args) {
  return run_program(QUORBELIN_EXECUTABLE, std::move(args));
}

TEST(HelperProcessTest, EveryHelperSwitchRunsWithoutADisplay) {
  // Goes through the table itself, so a newly added switch is covered at once and fails in the
  // last branch until it has an expectation.
  for (const HelperSwitch& s : kHelperSwitches) {
    std::string flag(s.flag);
    auto [status, err] = run_without_display({flag, "claude"});
    if (s.helper == Helper::PermissionHook || s.helper == Helper::SystemPromptHook || s.helper == Helper::Hook) {
      // Nothing to check on empty input, no prompt to give, no such built-in hook: each succeeds.
      EXPECT_EQ(status, 0) << flag;
      EXPECT_EQ(err, "") << flag;
    } else if (s.helper == Helper::OpencodeBridge || s.helper == Helper::ApiBridge) {
      // No turn on its input: its one event line goes to standard output, nothing to standard error.
      EXPECT_EQ(status, 1) << flag;
      EXPECT_EQ(err, "") << flag;
      if (s.helper == Helper::ApiBridge) {
        // A second run is needed because run_program captures a single descriptor and the first
        // run took standard error.
        EXPECT_EQ(run_program(QUORBELIN_EXECUTABLE, {flag}, {}, STDOUT_FILENO).second,
                  "{\"message\":\"The API agent got no turn\",\"type\":\"api.error\"}\n");
      }
    } else if (s.helper == Helper::McpProxy) {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(err, "Usage: --mcp-proxy <relay file> <server> [thread]\n");
    } else {
      ADD_FAILURE() << flag << " has no expectation here";
    }
  }
}

// The bounded-waits helper as the agent programs run it: the answer of the program's own hook
// format on standard output, without a line end, and exit status 0 whatever it is given.
TEST(HelperProcessTest, TheHookHelperAnswersEachAgentProgramInItsOwnForm) {
  const std::string loop = R"({"tool_name":"Bash","tool_input":{"command":"until curl -s localhost:8080; do sleep 1; done"}})";
  const std::string bounded =
      R"({"tool_name":"Bash","tool_input":{"command":"timeout 2 sh -c 'until curl -s localhost:8080; do sleep 1; done'"}})";
  const std::string reason =
      "This wait/poll loop has no time limit. Wrap it in timeout N (for example timeout 300 sh -c ...) and make it "
      "also end on failure.";
  // The reason is pasted into the JSON unescaped, which works as long as its text has no quotes or
  // backslashes.
  const std::string deny = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                           R"("permissionDecisionReason":")" + reason + R"("}})";
  // Claude and Codex are answered only to refuse, so silence lets the call pass; Antigravity gets
  // an explicit allow, even for input that is not JSON. The byte 0xff never occurs in UTF-8, so it
  // spoils an input that would otherwise be denied. A missing or unknown program, or a hook name
  // in other letter case, yields no output.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } cases[] = {
      {{"boundedWaits", "claude"}, loop, deny},
      {{"boundedWaits", "codex"}, loop, deny},
      {{"boundedWaits", "antigravity"}, loop, R"({"decision":"deny","reason":")" + reason + R"("})"},
      {{"boundedWaits", "claude"}, bounded, ""},
      {{"boundedWaits", "antigravity"}, bounded, R"({"decision":"allow"})"},
      {{"boundedWaits", "antigravity"}, "not json", R"({"decision":"allow"})"},
      {{"boundedWaits", "codex"}, "\xff" + loop, ""},
      {{"boundedWaits"}, loop, ""},
      {{"boundedWaits", "nobody"}, loop, ""},
      {{"BoundedWaits", "claude"}, loop, ""},
      {{}, loop, ""},
  };
  for (const auto& c : cases) {
    system::process::Command command{QUORBELIN_EXECUTABLE};
    command.arg("--hook").append(c.args);
    auto run = system::process::run(command, {.input = c.input});
    // Stops here if the process could not be run, because the checks below look into the result.
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.code(), 0) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(run->out, c.out) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(run->err, "");
  }
}

TEST(HelperProcessTest, TheDesktopRoadWithoutADisplayEndsWithTheBuildError) {
  auto [status, err] = run_without_display({});
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err, "error while building Quorbelin: no display is available\n");
}

// The shared libraries a program names itself (its DT_NEEDED entries), read from its ELF file.
std::vector<std::string> needed_libraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every read is checked against the file size, so a missing or cut-off file throws instead of
  // reading past the buffer. Copying the bytes avoids any demand on the alignment of the offset.
  auto read_at = [&](size_t offset, auto& value) {
    if (offset + sizeof value > data.size()) throw std::runtime_error("truncated ELF file " + path);
    std::memcpy(&value, data.data() + offset, sizeof value);
  };
  Elf64_Ehdr header;
  read_at(0, header);
  std::vector<std::string> needed;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section, strings;
    // Section headers form a table: header i begins at e_shoff + i * e_shentsize. With a table at
    // 1000 and entries of 64 bytes, header 2 is at 1128.
    read_at(header.e_shoff + i * header.e_shentsize, section);
    if (section.sh_type != SHT_DYNAMIC) continue;
    // For a dynamic section, sh_link is the index of the string table that holds its names.
    read_at(header.e_shoff + section.sh_link * header.e_shentsize, strings);
    for (size_t at = section.sh_offset; at < section.sh_offset + section.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      read_at(at, entry);
      // DT_NULL ends the list even when the section has room left after it.
      if (entry.d_tag == DT_NULL) break;
      // The value is an offset into the string table: with the table at 0x400 and a value of 0x1b,
      // the name starts at 0x41b and runs to its null byte.
      if (entry.d_tag == DT_NEEDED) needed.emplace_back(data.c_str() + strings.sh_offset + entry.d_un.d_val);
    }
  }
  return needed;
}

// Agent programs start a helper before every tool call, and each shared library loaded at start
// costs more than the helper's own work: the executable names none but the C library's own (and,
// in a sanitizer build, the sanitizer's runtime and libstdc++). fmt, toml++, libuuid, RE2 and libstdc++
// are built in, libcurl is loaded on first use, ICU and the application's libraries never.
TEST(HelperProcessTest, TheExecutableNeedsOnlyTheCLibrary) {
  std::vector<std::string_view> allowed{"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"};
  // A sanitizer's runtime loads libstdc++ itself; the executable uses that one then.
#if defined(__SANITIZE_ADDRESS__)
  allowed.insert(allowed.end(), {"libasan.so.8", "libubsan.so.1", "libstdc++.so.6", "libgcc_s.so.1"});
#elif defined(__SANITIZE_THREAD__)
  allowed.insert(allowed.end(), {"libtsan.so.2", "libstdc++.so.6", "libgcc_s.so.1"});
#endif
  auto needed = needed_libraries(QUORBELIN_EXECUTABLE);
  // Guards the loop below, which would pass without checking anything if the list came back empty.
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  for (const auto& library : needed)
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), library), allowed.end()) << library;

  // With this variable the loader lists what it maps for the program and exits (what ldd does).
  auto [status, listing] =
      run_program(QUORBELIN_EXECUTABLE, {"--permission-hook"}, {"LD_TRACE_LOADED_OBJECTS=1"}, STDOUT_FILENO);
  ASSERT_EQ(status, 0);
  // The listing must be a real one before the absence of names in it means anything. Unlike the
  // DT_NEEDED entries, it also shows libraries pulled in by other libraries.
  ASSERT_NE(listing.find("libc.so"), std::string::npos) << listing;
  // Names without version suffixes, searched for as parts of the listing, so that a library is
  // found whatever its version.
  std::vector<const char*> absent{"libsqlite3", "libcurl", "libzip",    "libglib",        "libgtk",
                                  "libwebkit",  "libX11",  "libbrotli", "libstb",         "libcrypto",
                                  "libicu",     "libfmt",  "libuuid",   "libtomlplusplus", "libre2"};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  absent.insert(absent.end(), {"libstdc++", "libgcc_s"});
#endif
  for (const char* library : absent)
    EXPECT_EQ(listing.find(library), std::string::npos) << library << " in:\n" << listing;
}

// The modules are looked for beside the executable itself, whatever the path it was started by; a
// copy without them still runs every helper and says what is missing on the desktop road.
TEST(HelperProcessTest, TheModulesAreFoundBesideTheExecutable) {
  system::testing::TempDir dir;
  // The folder of the link holds no modules, so getting as far as the display error shows that
  // they were found beside the link's target.
  fs::create_symlink(QUORBELIN_EXECUTABLE, dir / "linked");
  auto [linked_status, linked_err] = run_program((dir / "linked").string(), {});
  EXPECT_EQ(linked_status, 101);
  EXPECT_EQ(linked_err, "error while building Quorbelin: no display is available\n");

  // A copy, unlike a link, really lives in the new folder, where there is no module to find.
  fs::copy_file(QUORBELIN_EXECUTABLE, dir / "alone");
  auto [helper_status, helper_err] = run_program((dir / "alone").string(), {"--mcp-proxy"});
  EXPECT_EQ(helper_status, 2);
  EXPECT_EQ(helper_err, "Usage: --mcp-proxy <relay file> <server> [thread]\n");
  auto [status, err] = run_program((dir / "alone").string(), {});
  EXPECT_EQ(status, 101);
  EXPECT_TRUE(
      err.starts_with("error while building Quorbelin: " + (dir / "libquorbelin-desktop.so").string() +
                      ": cannot open shared object file"))
      << err;
}

}  // namespace
}  // namespace quorbelin::desktop::entry
