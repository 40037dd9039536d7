#include "harness/tools/dispatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "computer/action.h"
#include "computer/screenshot.h"
#include "computer/testing/xserver.h"
#include "system/test_support.h"
#include "system/dirs.h"

namespace quorbelin::harness::tools::dispatch {
namespace {

// The engine refers to computer use weakly, so the bridge's executable can leave it out; these tests
// link it in.
[[gnu::used]] const auto kPerform = &computer::perform;
[[gnu::used]] const auto kScreenshot = &computer::screenshot_to_file;

constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

TEST(Read, TakesEachToolsArgumentsInOrderWithTheirDefaults) {
  struct Case {
    const char* name;
    const char* arguments;
    std::variant<Call, std::string> expected;  // the call, or the error text
  } cases[] = {
      // A path the tool needs: missing, blank, of another type, or in arguments that are no object.
      {"read_file", R"({})", "path is required"},
      {"read_file", R"({"path":" \t\n"})", "path is required"},
      {"read_file", R"({"path":7})", "path is required"},
      {"read_file", R"(["a.txt"])", "path is required"},
      // Offsets start at 1; limits are passed on, 0 included; anything else takes the default.
      {"read_file", R"({"path":"a.txt","offset":0,"limit":0})", ReadFile{"/p/a.txt", 1, 0}},
      {"read_file", R"({"path":"a.txt","offset":-5,"limit":-1})", ReadFile{"/p/a.txt", 1, 2000}},
      {"read_file", R"({"path":"a.txt","offset":2.5,"limit":1.5})", ReadFile{"/p/a.txt", 1, 2000}},
      {"read_file", R"({"path":"a.txt","offset":"3","limit":"3"})", ReadFile{"/p/a.txt", 1, 2000}},
      {"read_file", R"({"path":" ../q/b ","offset":18446744073709551615,"limit":7})",
       ReadFile{"/q/b", UINT64_MAX, 7}},
      {"write_file", R"({"path":"a","content":""})", WriteFile{"/p/a", ""}},
      {"write_file", R"({"path":"a"})", "content is required"},
      {"write_file", R"({"content":"x"})", "path is required"},
      // The path is read before the strings, and old before new.
      {"edit_file", R"({"old_string":"x"})", "path is required"},
      {"edit_file", R"({"path":"a","new_string":"y"})", "old_string is required"},
      {"edit_file", R"({"path":"a","old_string":"x","new_string":3})", "new_string is required"},
      {"edit_file", R"({"path":"a","old_string":"","new_string":"y","replace_all":"true"})",
       EditFile{"/p/a", "", "y", false}},
      {"edit_file", R"({"path":"a","old_string":"x","new_string":"","replace_all":true})",
       EditFile{"/p/a", "x", "", true}},
      // Listings and searches fall back on the root.
      {"list_dir", R"({})", ListDir{"/p"}},
      {"list_dir", R"({"path":"  "})", ListDir{"/p"}},
      {"list_dir", R"({"path":"src/."})", ListDir{"/p/src"}},
      {"list_dir", R"(null)", ListDir{"/p"}},
      {"glob", R"({"path":"src"})", "pattern is required"},
      {"glob", R"({"pattern":"**/*.cc","path":""})", Glob{"**/*.cc", "/p"}},
      {"grep", R"({"pattern":"a|b","path":"src","glob":"*.h","case_insensitive":true})",
       Grep{"a|b", "/p/src", "*.h", true}},
      {"grep", R"({"pattern":"a","glob":5,"case_insensitive":1})", Grep{"a", "/p", std::nullopt, false}},
      {"grep", R"({"glob":"*.h"})", "pattern is required"},
      {"fetch_url", R"({"url":null})", "url is required"},
      {"fetch_url", R"({"url":"https://example.org"})", FetchUrl{"https://example.org"}},
      // Whole numbers: integers only, held to 32 bits.
      {"computer_click", R"({"x":12.0,"y":1})", "x is required"},
      {"computer_click", R"({"x":1})", "y is required"},
      {"computer_click", R"({"x":9223372036854775808,"y":1})", "x is required"},
      {"computer_click", R"({"x":5000000000,"y":-5000000000})", Click{kMax32, kMin32, "left", false}},
      {"computer_click", R"({"x":9223372036854775807,"y":-9223372036854775808,"button":"right","double":true})",
       Click{kMax32, kMin32, "right", true}},
      {"computer_click", R"({"x":3,"y":4,"button":2,"double":"yes"})", Click{3, 4, "left", false}},
      {"computer_move", R"({"x":-1,"y":2})", Move{-1, 2}},
      {"computer_move", R"({"x":"1","y":2})", "x is required"},
      {"computer_key", R"({"key":"a","modifiers":["ctrl",1,null,"shift"]})", Key{"a", {"ctrl", "shift"}}},
      {"computer_key", R"({"key":"a","modifiers":"ctrl"})", Key{"a", {}}},
      {"computer_key", R"({"modifiers":["ctrl"]})", "key is required"},
      {"computer_type", R"({"text":""})", Type{""}},
      {"computer_type", R"({})", "text is required"},
      {"computer_scroll", R"({"amount":-3,"horizontal":"yes"})", Scroll{-3, false}},
      {"computer_scroll", R"({"amount":0.5})", "amount is required"},
      {"computer_screenshot", R"(17)", Screenshot{system::dirs::dirs().cache / "screenshots"}},
      // Names are exact.
      {"read_files", R"({"path":"a"})", "There is no tool named read_files"},
      {"Read_file", R"({})", "There is no tool named Read_file"},
      {"", R"({})", "There is no tool named "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments);
    auto arguments = json::parse(c.arguments);
    ASSERT_TRUE(arguments) << arguments.error();
    auto call = read(c.name, *arguments, "/p");
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error(), *error);
    } else {
      ASSERT_TRUE(call) << call.error();
      EXPECT_EQ(call->index(), std::get<Call>(c.expected).index());
      EXPECT_TRUE(*call == std::get<Call>(c.expected));
    }
  }
}

TEST(Run, ReportsArgumentErrorsAndTheToolsOwnErrors) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  struct Case {
    const char* name;
    Json arguments;
    const char* error;
  } cases[] = {
      {"read_file", Json::object(), "path is required"},
      {"read_file", {{"path", "a"}}, "/p/a: No such file or directory (os error 2)"},
      {"write_file", {{"path", "a"}}, "content is required"},
      {"edit_file", {{"path", "a"}, {"old_string", "x"}, {"new_string", "y"}},
       "/p/a: No such file or directory (os error 2)"},
      {"list_dir", Json(), "/p: No such file or directory (os error 2)"},
      {"glob", {{"pattern", "["}}, "The glob pattern has a \"[\" without its closing \"]\""},
      {"fetch_url", Json::object(), "url is required"},
      {"fetch_url", {{"url", "ftp://a"}}, "Only http and https URLs can be fetched"},
      // Without a display the computer tools say so.
      {"computer_key", {{"key", "a"}}, "Could not take control of the pointer: DISPLAY is not set"},
      {"computer_move", {{"x", 1}, {"y", 2}}, "Could not take control of the pointer: DISPLAY is not set"},
      {"computer_key", {{"key", "F5"}}, "Could not take control of the pointer: DISPLAY is not set"},
      {"computer_screenshot", Json(), "Could not reach the display: DISPLAY is not set"},
      {"bash", {{"command", "ls"}}, "There is no tool named bash"},
  };
  for (const auto& c : cases) {
    auto result = run(c.name, c.arguments, "/p");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error);
  }
}

// The computer tools act on the display and answer with what they did.
TEST(Run, ComputerToolsClickAndWriteScreenshots) {
  std::string why;
  auto x = computer::testing::XServer::start({}, why);
  if (!x) GTEST_SKIP() << why;
  unsetenv("WAYLAND_DISPLAY");
  auto window = computer::testing::Recorder::open(x->display());
  ASSERT_TRUE(window);
  EXPECT_EQ(run("computer_click", {{"x", 10}, {"y", 20}}, "/p"), "Click left at 10, 20");
  auto events = window->settle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::tuple(events[0].type, events[0].detail, events[0].x, events[0].y),
            std::tuple(uint8_t(XCB_BUTTON_PRESS), uint8_t(1), int16_t(10), int16_t(20)));
  EXPECT_EQ(run("computer_move", {{"x", 3}, {"y", 4}}, "/p"), "Moved the pointer");
  EXPECT_EQ(run("computer_key", {{"key", "F5"}}, "/p").error(), "Unknown key: F5");

  system::testing::TempDir cache;
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  auto written = run("computer_screenshot", Json::object(), "/p");
  ASSERT_TRUE(written) << written.error();
  std::string prefix = "Screenshot written to " + (system::dirs::dirs().cache / "screenshots").string() + "/screen-";
  EXPECT_TRUE(written->starts_with(prefix)) << *written;
  EXPECT_TRUE(written->ends_with(".png. Read it with read_file to see the screen.")) << *written;
  std::string path = written->substr(22, written->find(". Read it") - 22);
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// An output of `head` bytes, then `middle`, then `tail` bytes: with a 30,000-byte head and a
// 10,000-byte tail of ASCII, exactly `middle` is cut.
std::string output_of(size_t head, std::string_view middle, size_t tail) {
  return std::string(head, 'h') + std::string(middle) + std::string(tail, 't');
}

TEST(Cap, KeepsOutputUpToTheLimitAndCutsTheMiddleOfLongerOutput) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string output;
    std::string head;  // expected pieces around the marker
    size_t lines;
    std::string tail;
  } cases[] = {
      {output_of(30'000, "m", 10'000), std::string(30'000, 'h'), 1, std::string(10'000, 't')},
      // A middle of two pieces joined by a line feed is two lines; a piece with a final one, one.
      {output_of(30'000, "a\nb", 10'000), std::string(30'000, 'h'), 2, std::string(10'000, 't')},
      {output_of(30'000, "a\n", 10'000), std::string(30'000, 'h'), 1, std::string(10'000, 't')},
      {output_of(30'000, "\n\n\n", 10'000), std::string(30'000, 'h'), 3, std::string(10'000, 't')},
      // A character straddling byte 30,000 goes whole into the middle.
      {output_of(29'999, euro + "m", 10'000), std::string(29'999, 'h'), 1, std::string(10'000, 't')},
      // One straddling the tail's start too: the tail starts at the next character.
      {output_of(30'000, "m" + euro, 9'999), std::string(30'000, 'h'), 1, std::string(9'999, 't')},
      // One that starts exactly at the tail's start stays whole in the tail.
      {output_of(30'000, "m", 0) + euro + std::string(9'997, 't'), std::string(30'000, 'h'), 1,
       euro + std::string(9'997, 't')},
  };
  for (const auto& c : cases) {
    std::string cut = cap(c.output, std::nullopt);
    std::string expected = c.head + "\n\n[… " + std::to_string(c.lines) + " lines cut …]\n\n" + c.tail;
    EXPECT_EQ(cut, expected) << "lines " << c.lines << ", output of " << c.output.size();
    EXPECT_TRUE(utf8::is_valid(cut));
  }
}

TEST(Cap, LeavesFortyThousandBytesAloneAndNamesTheSavedFile) {
  std::string exact(40'000, 'x');
  EXPECT_EQ(cap(exact, std::filesystem::path("/s/1.txt")), exact);

  std::string over(40'001, 'x');
  std::string cut = cap(over, std::filesystem::path("/s/out 1.txt"));
  EXPECT_EQ(cut, std::string(30'000, 'x') +
                     "\n\n[… 1 lines cut. The whole output is saved in /s/out 1.txt: read it with read_file and an "
                     "offset, or search it with grep …]\n\n" +
                     std::string(10'000, 'x'));
  // However long the output, what is kept stays bounded.
  std::string huge(5'000'000, '\n');
  EXPECT_EQ(cap(huge, std::nullopt), std::string(30'000, '\n') + "\n\n[… 4960000 lines cut …]\n\n" +
                                          std::string(10'000, '\n'));
}

}  // namespace
}  // namespace quorbelin::harness::tools::dispatch
