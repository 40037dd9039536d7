/*
 * Runs the editor launch and the KWin raising against shell scripts that stand in for the editors
 * and for gdbus. The fixture points PATH and TMPDIR at temporary folders, and the fake programs
 * append what they were given to record files there. Editors and the raising thread run in the
 * background, so the tests poll those files before comparing them. The one plain test covers
 * desktop detection, which needs only an environment variable.
 */
#include "workspace/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::workspace::process {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_script;

// Spells out the names in kEditors order, so adding or reordering an editor means changing this
// text too.
const std::string kNoEditor = "No editor found (tried idea, code, code-insiders, cursor, zed, xdg-open)";

// Waits until `path` holds at least `lines` lines, and returns its text.
std::string wait_for_lines(const stdfs::path& path, size_t lines) {
  // Declared outside the polling lambda so that the failure message and the result both show the
  // last text read.
  std::string text;
  EXPECT_TRUE(system::testing::eventually([&] {
    text = stdfs::exists(path) ? read_file(path) : "";
    // Counts line feeds, so a line still being written does not count as held.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
  })) << path << " never held " << lines << " lines: " << text;
  return text;
}

// Gives a test a search path holding only the programs it installs, so an editor on the
// developer's machine is not started. `bin` holds the fake programs, and `tmp` receives the raise
// scripts and the records.
class Editors : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);  // no login-shell capture: this PATH is the search path
    ::setenv("PATH", bin.path().c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("XDG_ACTIVATION_TOKEN");
  }
  // A program that appends "name|arguments|token" to the record and exits with `code`.
  void install(std::string_view name, int code = 0) {
    // Doubled braces are format escapes, so the shell sees ${XDG_ACTIVATION_TOKEN-unset}, which
    // prints "unset" only when the variable does not exist. "$*" joins the arguments with spaces,
    // giving a line such as "cursor|/proj/x.md|inherited".
    write_script(bin / name, fmt::format("printf '%s|%s|%s\\n' '{}' \"$*\" \"${{XDG_ACTIVATION_TOKEN-unset}}\" >> '{}'\n"
                                         "exit {}",
                                         name, record.native(), code));
  }
  // "gdbus" that records its method and arguments and keeps a copy of a loaded script.
  void install_gdbus(int load_code = 0) {
    // The positions follow the command that kwin_call builds: "call" is $1, "-m" is $7, the method
    // is $8 and the script path is $9. A change to that argument order must be made here too. cat
    // is named by its full path because PATH holds only `bin`, and `load_code` affects loadScript
    // alone.
    write_script(bin / "gdbus", fmt::format("printf '%s\\n' \"$*\" >> '{}'\n"
                                            "case \"$8\" in *.loadScript) /bin/cat \"$9\" > '{}'; exit {};; esac",
                                            calls.native(), (tmp / "script-copy").native(), load_code));
  }
  std::vector<std::string> raise_scripts() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(tmp.path()))
      if (e.path().filename().native().starts_with("quorbelin-raise-")) names.push_back(e.path().filename());
    return names;
  }
  system::testing::SavedEnv saved{"QUORBELIN_LOGIN_ENV", "PATH", "TMPDIR", "XDG_CURRENT_DESKTOP", "XDG_ACTIVATION_TOKEN"};
  TempDir bin, tmp;
  // Members are initialised in declaration order, so `tmp` must stay above the two paths built
  // from it.
  stdfs::path record = tmp / "record";
  stdfs::path calls = tmp / "gdbus-calls";
};

// Install order must not matter: with zed, code and xdg-open present, idea is tried first and is
// absent, then code starts and the loop ends.
TEST_F(Editors, FirstEditorThatStartsInOrder) {
  struct Case {
    std::vector<std::string_view> installed;
    std::string_view started;
  };
  const Case cases[] = {
      {{"code"}, "code"},
      {{"zed", "code", "xdg-open"}, "code"},
      {{"code", "idea"}, "idea"},
      {{"cursor", "code-insiders"}, "code-insiders"},
      {{"zed", "xdg-open"}, "zed"},
      {{"xdg-open"}, "xdg-open"},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the programs of earlier cases off the search path.
    TempDir fresh;
    ::setenv("PATH", fresh.path().c_str(), 1);
    // Dropping the old record means the single line awaited below can only come from this case.
    stdfs::remove(record);
    for (auto name : c.installed)
      write_script(fresh / name, fmt::format("printf '%s\\n' '{}' >> '{}'", name, record.native()));
    ASSERT_TRUE(open_in_editor("/proj", "src/a.rs", std::nullopt));
    EXPECT_EQ(wait_for_lines(record, 1), std::string(c.started) + "\n");
  }
}

TEST_F(Editors, TheFileAndTheTokenReachTheEditor) {
  install("cursor");
  ASSERT_TRUE(open_in_editor("/proj", "src/a b.rs", "tok-1"));
  wait_for_lines(record, 1);  // the editors are not waited for: keep the record in order
  ::setenv("XDG_ACTIVATION_TOKEN", "inherited", 1);
  // The trailing slash on the root must not be doubled in the path. With no token given, the
  // editor sees the variable this process already had.
  ASSERT_TRUE(open_in_editor("/proj/", "x.md", std::nullopt));
  EXPECT_EQ(wait_for_lines(record, 2), "cursor|/proj/src/a b.rs|tok-1\ncursor|/proj/x.md|inherited\n");
}

TEST_F(Editors, NoEditorFound) {
  EXPECT_EQ(open_in_editor("/proj", "a.rs", std::nullopt).error(), kNoEditor);
  system::testing::write_file(bin / "code", "not a program");  // present but not executable: skipped
  EXPECT_EQ(open_in_editor("/proj", "a.rs", std::nullopt).error(), kNoEditor);
  // The program does start here; its prompt exit with 3 is what turns the result into a failure.
  install("xdg-open", 3);  // the default application cannot open it either
  EXPECT_EQ(open_in_editor("/proj", "a.rs", std::nullopt).error(), kNoEditor);
}

// The comparison is exact and case-sensitive, so "kde" and "KDE5" do not count. The last case does
// hold a KDE entry but is refused for its invalid byte.
TEST(Desktop, KdeOnlyWhenAnEntryIsExactlyKde) {
  const std::pair<const char*, bool> cases[] = {
      {"KDE", true}, {"ubuntu:KDE", true}, {"KDE:GNOME", true}, {"GNOME", false},
      {"kde", false}, {"KDE5", false},     {"", false},         {"\xff:KDE", false},
  };
  for (const auto& [value, kde] : cases) {
    ::setenv("XDG_CURRENT_DESKTOP", value, 1);
    EXPECT_EQ(on_kde(), kde) << value;
  }
  ::unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_FALSE(on_kde());
}

TEST_F(Editors, UnderKdeTheEditorIsRaised) {
  install("code");
  install_gdbus();
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ASSERT_TRUE(open_in_editor("/proj", "a.rs", std::nullopt));
  // raise_editor writes its script before returning and would keep it loaded for kRaiseFor, so an
  // empty folder here shows that it was not called.
  EXPECT_TRUE(raise_scripts().empty());

  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:KDE", 1);
  ASSERT_TRUE(open_in_editor("/proj", "a.rs", std::nullopt));
  // Two lines are the load and the start. The unload follows only after the 8 second hold, so the
  // text can be expected to end with start.
  std::string seen = wait_for_lines(calls, 2);
  EXPECT_TRUE(seen.starts_with("call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.loadScript ")) << seen;
  EXPECT_TRUE(seen.ends_with("\ncall --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.start\n")) << seen;
  // The copy is complete by now: start is sent only after the loadScript call, which makes the
  // copy, has exited.
  EXPECT_NE(read_file(tmp / "script-copy").find("app = \"code\""), std::string::npos);
}

TEST_F(Editors, RaiseScriptLoadedStartedUnloadedAndDeleted) {
  install_gdbus();
  // The short hold brings the unload within reach of the polling below. The quotes and the
  // backslash in the name test the escaping, and the capitals test the lowering of the filter.
  raise_editor("/proj/src/say \"hi\"\\now.rs", "Code-Insiders", 20ms);
  const std::string prefix = "call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.";
  std::string seen = wait_for_lines(calls, 3);
  auto first = seen.substr(0, seen.find('\n'));
  ASSERT_TRUE(first.starts_with(prefix + "loadScript ")) << seen;
  // "loadScript <folder>/<name>.js <name>"
  auto args = first.substr(prefix.size() + 11);
  // Splits at the first space, so this relies on a temporary folder whose path has none.
  stdfs::path script = args.substr(0, args.find(' '));
  std::string name = script.stem();
  EXPECT_TRUE(name.starts_with("quorbelin-raise-")) << name;
  EXPECT_EQ(script, tmp / (name + ".js"));
  EXPECT_EQ(seen, prefix + "loadScript " + script.native() + " " + name + "\n" + prefix + "start\n" + prefix +
                      "unloadScript " + name + "\n");
  // The file is deleted after the unload call has been logged, so seeing three lines does not yet
  // mean it is gone.
  EXPECT_TRUE(system::testing::eventually([&] { return raise_scripts().empty(); })) << "a raise script was left";

  // The file name and the filter reach the script as JSON strings, quotes and backslashes escaped.
  std::string loaded = read_file(tmp / "script-copy");
  EXPECT_EQ(loaded, raise_script("say \"hi\"\\now.rs", "code-insiders", ::getpid()));
  EXPECT_TRUE(loaded.starts_with(fmt::format(
      "const file = \"say \\\"hi\\\"\\\\now.rs\", app = \"code-insiders\", own = {};\n", ::getpid())))
      << loaded;
}

TEST_F(Editors, RaiseStopsAtTheFirstFailedStep) {
  install_gdbus(1);
  raise_editor("/proj/a.rs", "xdg-open", 20ms);
  wait_for_lines(calls, 1);
  EXPECT_TRUE(system::testing::eventually([&] { return raise_scripts().empty(); })) << "a raise script was left";  // deleted although loading failed, after the last call
  std::string seen = read_file(calls);
  // One line means that neither start nor unloadScript followed the failed load.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 1) << seen;
  // For xdg-open the filter must be the empty string, which the script treats as no filter.
  EXPECT_NE(read_file(tmp / "script-copy").find("const file = \"a.rs\", app = \"\", own = "), std::string::npos);

  raise_editor("/", "code", 20ms);  // no file name: nothing to look for
  // The call returns before it writes a file or starts a thread, so no polling is needed.
  EXPECT_TRUE(raise_scripts().empty());
}

}  // namespace
}  // namespace quorbelin::workspace::process
