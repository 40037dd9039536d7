/*
 * These tests pin down how machine, environment and agent facts are gathered, summarised and
 * written as JSON, and how the small text parsers behind them treat odd input. The fixture points
 * HOME and PATH at temporary folders, so shell scripts stand in for agent programs and the fact
 * files can be written by the test. Some state lasts for the whole process: the first web view
 * version stays, and the report is computed once. Expectations that start from an unset version or
 * a fresh report therefore need a process in which no earlier test has touched them.
 */
#include "logging/system.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/core/scrub.h"
#include "logging/test_support.h"

namespace quorbelin::logging::system {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The mode is set after writing because a newly created file has no execute bit. Scripts should
// keep to shell builtins such as echo and exit, since the fixture's PATH holds no system folders.
void fake_program(const fs::path& path, std::string_view script) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, fmt::format("#!/bin/sh\n{}\n", script));
  fs::permissions(path, fs::perms(0755));
}

// Agent programs are looked up on this process's PATH (the login shell is not asked) under a
// temporary home folder; the ten display variables start unset.
class SystemTest : public ::testing::Test {
 protected:
  // PATH is replaced rather than extended, so agent programs installed on the machine running the
  // tests cannot turn up in the facts.
  void SetUp() override {
    ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("PATH", fmt::format("{}:{}", (home.path() / "bin").string(), (other.path() / "bin").string()).c_str(), 1);
    // Values inherited from the desktop session would otherwise appear in "env", "locale", "shell"
    // or "wayland" and break the exact comparisons.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "DESKTOP_SESSION", "GDK_BACKEND", "GDK_SCALE",
                             "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE",
                             "LIBGL_ALWAYS_SOFTWARE", "APPIMAGE", "FLATPAK_ID", "LANG", "SHELL", "WAYLAND_DISPLAY"})
      ::unsetenv(name);
  }
  TempDir home;
  // A second folder outside the home, so a program found here keeps its full path while one under
  // `home` is shown with "~".
  TempDir other;
};

TEST_F(SystemTest, FactsComeFromTheGivenFilesTheEnvironmentAndTheAgentPrograms) {
  fake_program(home.path() / "bin" / "claude", "echo '2.0.14 (Claude Code)'");
  fake_program(other.path() / "bin" / "codex", "echo 'codex-cli v0.41.0'");
  fake_program(home.path() / "bin" / "agy", "echo 'agy 1.0.0'; exit 3");  // fails: no version
  TempDir etc;
  testing::write_file(etc.path() / "os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  // 2047 / 1024 is just under 2, so rounding down must give 1.
  testing::write_file(etc.path() / "meminfo", "MemTotal:        2047 kB\nMemFree: 10 kB\n");
  testing::write_file(etc.path() / "osrelease", "  6.1.0-test\n");
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("GDK_SCALE", "2", 1);
  ::setenv("APPIMAGE", "/tmp/\xff.AppImage", 1);  // not valid text: left out
  ::setenv("WAYLAND_DISPLAY", "", 1);             // set, even empty
  ::setenv("LANG", "C.UTF-8", 1);
  set_webview("2.44.0");

  // The paths fill Sources by position: os_release, meminfo, then kernel.
  Json facts = gather({etc.path() / "os-release", etc.path() / "meminfo", etc.path() / "osrelease"},
                      search_path_agents());
  // The processor count depends on the machine, so only its range is checked; a fixed 4 then takes
  // its place to let the whole object be compared as text.
  ASSERT_TRUE(facts["cpus"].is_null() || facts["cpus"].get<uint64_t>() >= 1) << facts["cpus"];
  facts["cpus"] = 4;
  // Doubled braces are fmt escapes for single ones; the lone pair receives the path of codex. The
  // empty WAYLAND_DISPLAY makes "wayland" true yet does not appear under "env".
  EXPECT_EQ(scrub::pretty(facts), fmt::format(R"json({{
  "agents": {{
    "Antigravity": {{
      "path": "~/bin/agy",
      "version": null
    }},
    "Claude": {{
      "path": "~/bin/claude",
      "version": "2.0.14"
    }},
    "Codex": {{
      "path": "{}",
      "version": "0.41.0"
    }}
  }},
  "app": "Quorbelin",
  "arch": "x86_64",
  "build": "release",
  "cpus": 4,
  "distro": "Debian GNU/Linux 12 (bookworm)",
  "env": {{
    "GDK_SCALE": "2",
    "XDG_SESSION_TYPE": "wayland"
  }},
  "kernel": "6.1.0-test",
  "locale": "C.UTF-8",
  "memoryMb": 1,
  "os": "linux",
  "shell": null,
  "version": "26.11.10",
  "wayland": true,
  "webview": "2.44.0"
}})json",
                                              (other.path() / "bin" / "codex").string()));
  // An agent that was found but gave no version stays in the list with "?", unlike one that was
  // not found, which is absent.
  EXPECT_EQ(summary(facts),
            "Quorbelin 26.11.10 (release) on Debian GNU/Linux 12 (bookworm) x86_64, kernel 6.1.0-test, wayland "
            "session, webview 2.44.0; agents: Antigravity ?, Claude 2.0.14, Codex 0.41.0");
}

TEST_F(SystemTest, UnreadableFactsAreNullAndTheSummaryShowsAQuestionMark) {
  TempDir empty;
  Json facts = gather({empty.path() / "os-release", empty.path() / "meminfo", empty.path() / "osrelease"},
                      search_path_agents());
  for (const char* key : {"distro", "memoryMb", "kernel", "locale", "shell", "webview"})
    EXPECT_TRUE(facts[key].is_null()) << key;
  EXPECT_EQ(facts["agents"], Json::object());
  EXPECT_EQ(facts["env"], Json::object());
  EXPECT_EQ(facts["wayland"], false);
  EXPECT_EQ(summary(facts), "Quorbelin 26.11.10 (release) on ? x86_64, kernel ?, ? session, webview ?; agents: none");
}

TEST_F(SystemTest, MissingAgentProgramsSayTheyAreNotInstalled) {
  AgentLookup lookup = search_path_agents();
  EXPECT_EQ(lookup.program(AgentKind::Claude), Result<fs::path>(fail("Claude Code is not installed")));
  EXPECT_EQ(lookup.program(AgentKind::Codex), Result<fs::path>(fail("Codex is not installed")));
  EXPECT_EQ(lookup.program(AgentKind::Antigravity), Result<fs::path>(fail("Antigravity CLI is not installed")));
  EXPECT_EQ(lookup.program(AgentKind::OpenCode), Result<fs::path>(fail("OpenCode CLI is not installed")));
  EXPECT_EQ(lookup.version(AgentKind::Claude), std::nullopt);
}

TEST_F(SystemTest, RecordLogsTheSummaryAndWritesSystemJsonIntoANewFolder) {
  auto capture = std::make_shared<testing::Capture>();
  set_sink(capture);
  TempDir logs;
  fs::path launch = logs.path() / "a" / "20240101T000000";
  // A regular file in the place of a parent folder makes creating the launch folder fail with
  // ENOTDIR, whatever rights the test runs with.
  testing::write_file(logs.path() / "file", "");
  record(launch);
  record(logs.path() / "file" / "launch");  // under a file: cannot be written

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Three records are due: one summary from each call and one warning from the call that cannot
  // write. The two threads may interleave, so the checks below count matching records instead of
  // relying on their order.
  while (capture->taken().size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto records = capture->taken();
  ASSERT_EQ(records.size(), 3u);
  // Both calls log the same line because report() computes its facts once per process.
  std::string line = "system: " + summary(report());
  EXPECT_EQ(std::count(records.begin(), records.end(),
                       testing::Captured{LogLevel::Info, "quorbelin_server::logging::system", line}),
            2);
  EXPECT_TRUE(std::count(records.begin(), records.end(),
                         testing::Captured{LogLevel::Warning, "quorbelin_server::logging::system",
                                           "could not write system.json: Not a directory (os error 20)"}))
      << records.back().text;

  // The file is written after its thread logged the summary; give it the moment it needs.
  while (!fs::exists(launch / "system.json") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testing::read_file(launch / "system.json"), scrub::pretty(report()));
  EXPECT_EQ(testing::mode_of(launch / "system.json"), 0600u);
}

TEST_F(SystemTest, TheFirstWebviewVersionStays) {
  // Holds only while nothing in this process has set a version.
  EXPECT_EQ(webview(), std::nullopt);
  set_webview("2.44.0");
  set_webview("2.46.1");
  EXPECT_EQ(webview(), "2.44.0");
  // The version reaches the report because it was set before report() first gathered the facts.
  EXPECT_EQ(report()["webview"], "2.44.0");
}

TEST(Distro, IsThePrettyNameWithoutItsQuotes) {
  TempDir dir;
  struct Case {
    std::string_view text;
    std::optional<std::string> distro;
  };
  // The first match wins, an empty quoted name is an empty string rather than nullopt, and the key
  // must match in case and start its line.
  for (const auto& [text, expected] : {
           Case{"PRETTY_NAME=Plain Linux\n", "Plain Linux"},
           Case{"PRETTY_NAME=\"\"\n", ""},
           Case{"ID=x\nPRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n", "First"},
           Case{" PRETTY_NAME=\"Indented\"\npretty_name=x\n", std::nullopt},
       }) {
    testing::write_file(dir.path() / "os-release", text);
    EXPECT_EQ(distro(dir.path() / "os-release"), expected) << text;
  }
  EXPECT_EQ(distro(dir.path() / "missing"), std::nullopt);
}

TEST(MemoryMb, IsTheFirstMemTotalInMebibytesRoundedDown) {
  TempDir dir;
  struct Case {
    std::string_view text;
    std::optional<uint64_t> mb;
  };
  // 16318412 / 1024 is about 15935.9, hence 15935, and a leading plus sign is accepted.
  // 18446744073709551616 is 2^64, one more than uint64_t can hold, so it yields nullopt instead of
  // wrapping to 0.
  for (const auto& [text, expected] : {
           Case{"MemTotal:        2047 kB\n", 1},
           Case{"MemTotal: 0 kB\n", 0},
           Case{"MemTotal: +16318412 kB\n", 15935},
           Case{"MemTotal: 2048 kB\nMemTotal: 99999 kB\n", 2},
           Case{"MemTotal:\n", std::nullopt},
           Case{"MemTotal: -5 kB\n", std::nullopt},
           Case{"MemTotal: 18446744073709551616 kB\n", std::nullopt},
           Case{"MemFree: 2048 kB\n", std::nullopt},
       }) {
    testing::write_file(dir.path() / "meminfo", text);
    EXPECT_EQ(memory_mb(dir.path() / "meminfo"), expected) << text;
  }
}

TEST(Shown, WritesTheHomeFolderAsATildeByWholeComponents) {
  ::setenv("HOME", "/home/ann/", 1);
  struct Case {
    std::string_view path, shown;
  };
  // "/home/anna" shares the text "/home/ann" but not the component, so it stays whole; the
  // trailing slash in HOME and the doubled slash in a path make no difference.
  for (auto [path, expected] : {Case{"/home/ann", "~"}, Case{"/home/ann/.local/bin/claude", "~/.local/bin/claude"},
                                Case{"/home/anna/bin/x", "/home/anna/bin/x"}, Case{"/usr/bin/codex", "/usr/bin/codex"},
                                Case{"/home/ann//bin/x", "~/bin/x"}})
    EXPECT_EQ(shown(path), expected) << path;

  ::setenv("HOME", "/", 1);
  // With the root as home every absolute path would lie below it, so nothing is shortened.
  EXPECT_EQ(shown("/usr/bin/codex"), "/usr/bin/codex");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/home/bob", 1);
  // USERPROFILE counts here only because HOME has been unset.
  EXPECT_EQ(shown("/home/bob/x"), "~/x");
}

TEST(VersionIn, IsTheFirstWordThatStartsWithADigit) {
  struct Case {
    std::string_view output;
    std::optional<std::string> version;
  };
  // "vv1.2-beta" loses both leading letters and keeps its suffix, while "version" is passed over
  // because an "e" follows its "v". Line breaks separate words just as spaces do.
  for (const auto& [output, expected] :
       {Case{"2.0.14 (Claude Code)\n", "2.0.14"}, Case{"codex-cli v0.41.0", "0.41.0"}, Case{"vv1.2-beta x", "1.2-beta"},
        Case{"opencode\n  0.3.1\n", "0.3.1"}, Case{"version unknown", std::nullopt}, Case{"", std::nullopt}})
    EXPECT_EQ(version_in(output), expected) << output;
}

}  // namespace
}  // namespace quorbelin::logging::system
