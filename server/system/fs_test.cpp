/*
 * Exercises the file functions against real temporary folders, checking content, permission bits
 * and leftover names after each kind of write, and the path functions against literal strings.
 * Sample is a small record that gives read_json_or_default something to parse. The path test
 * changes HOME and USERPROFILE for the whole process, so the order of its steps matters.
 */
#include "system/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/record.h"
#include "system/test_support.h"

namespace quorbelin::system::fs {
struct Sample {
  std::string name;
  int64_t size = 0;
  bool operator==(const Sample&) const = default;
};
}  // namespace quorbelin::system::fs

// `name` is registered as required, which the last case of the JSON test relies on to make a
// well-formed object fail.
template <>
struct quorbelin::json::RecordInfo<quorbelin::system::fs::Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::make_tuple(required("name", &quorbelin::system::fs::Sample::name),
                                                 field("size", &quorbelin::system::fs::Sample::size));
};
QUORBELIN_RECORD_DEF(quorbelin::system::fs::Sample);

namespace quorbelin::system::fs {
namespace {
namespace stdfs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sorted because directory_iterator gives entries in no particular order, and the tests compare
// whole lists.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WritePrivate, CreatesOwnerOnlyFolderAndFileWithoutLeavingTemporaries) {
  TempDir tmp;
  ::umask(022);
  stdfs::path target = tmp / "x/y/a.json";
  ASSERT_TRUE(write_private(target, "{\"k\":1}"));
  EXPECT_EQ(read_file(target), "{\"k\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(tmp / "x"), 0700u);
  EXPECT_EQ(mode_of(tmp / "x/y"), 0700u);
  // A single name proves that the temporary file was renamed and not copied or left behind.
  EXPECT_EQ(names_in(tmp / "x/y"), std::vector<std::string>{"a.json"});
}

TEST(WritePrivate, NeverWritesThroughAStaleTemporaryOrKeepsAReadableMode) {
  TempDir tmp;
  // Left by an older version or a crash: readable by everyone, and one a link to elsewhere.
  write_file(tmp / "keys.json.tmp", "stale");
  ::chmod((tmp / "keys.json.tmp").c_str(), 0644);
  write_file(tmp / "elsewhere", "untouched");
  // The link sits at the name env.sh would get without the random ending (env.json.tmp). A writer
  // using that fixed name would follow the link and overwrite `elsewhere`.
  stdfs::create_symlink(tmp / "elsewhere", tmp / "env.json.tmp");
  write_file(tmp / "keys.json", "old");
  ::chmod((tmp / "keys.json").c_str(), 0644);

  ASSERT_TRUE(write_private(tmp / "keys.json", "secret"));
  ASSERT_TRUE(write_private(tmp / "env.sh", "export A=1"));
  EXPECT_EQ(read_file(tmp / "keys.json"), "secret");
  // The target was 0644 before. The rename brings in the temporary file's own mode, so the old
  // bits do not survive.
  EXPECT_EQ(mode_of(tmp / "keys.json"), 0600u);
  EXPECT_EQ(mode_of(tmp / "env.sh"), 0600u);
  EXPECT_EQ(read_file(tmp / "elsewhere"), "untouched");
  EXPECT_EQ(read_file(tmp / "keys.json.tmp"), "stale");
}

TEST(WritePrivate, ConcurrentWritersOfOneFileNeverMixTheirBytes) {
  TempDir tmp;
  std::vector<std::thread> writers;
  // Eight writers, 'a' to 'h', each replace the file 20 times with 100000 copies of their own
  // letter.
  for (char c = 'a'; c < 'i'; ++c)
    writers.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_private(tmp / "shared.json", std::string(100000, c)));
    });
  for (auto& t : writers) t.join();
  std::string text = read_file(tmp / "shared.json");
  ASSERT_EQ(text.size(), 100000u);
  // Which writer finishes last is left open; the test only asks that every byte match the first,
  // as a mix of two writers would not.
  EXPECT_EQ(text, std::string(100000, text[0]));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"shared.json"});
}

TEST(WritePrivate, ReportsTheFailingStep) {
  TempDir tmp;
  write_file(tmp / "file", "");
  EXPECT_EQ(write_private("", "x").error(), "No config folder");
  EXPECT_EQ(write_private("/", "x").error(), "No config folder");
  // mkdir on `file` gives EEXIST, stat then shows a plain file, and create_private_dirs reports
  // ENOTDIR before any temporary file exists.
  EXPECT_EQ(write_private(tmp / "file/sub/a.json", "x").error(), "Not a directory (os error 20)");
  stdfs::create_directory(tmp / "dir.json");
  write_file(tmp / "dir.json/inner", "");
  // This one fails late: the temporary file is written and synced, and only the rename onto a
  // folder is refused. The list of names below shows that commit removed the temporary file.
  EXPECT_EQ(write_private(tmp / "dir.json", "x").error(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dir.json", "file"}));
}

TEST(Resolve, FoldsPathsLexicallyAgainstTheRoot) {
  ::setenv("HOME", "/h", 1);
  // Each text is resolved against "/p". The first is trimmed, then src is pushed and popped again,
  // leaving p, lib and a.rs; the four ".." pop p and then find nothing more to pop. The last is
  // wrapped in Unicode spaces, which an ASCII-only trim would leave in place.
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"  src/../lib/./a.rs \t", "/p/lib/a.rs"},
      {"/etc/../x", "/x"},
      {"../../../..", "/"},
      {"~/x", "/h/x"},
      {"~", "/p/~"},
      {"~user/x", "/p/~user/x"},
      {"", "/p"},
      {"a//b/", "/p/a/b"},
      {"\u00a0a\u3000", "/p/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve("/p", c.text), stdfs::path(c.expected)) << c.text;

  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/u", 1);
  // USERPROFILE is consulted only when HOME is unset, hence the unsetenv before it.
  EXPECT_EQ(resolve("/p", "~/y"), stdfs::path("/u/y"));
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(resolve("/p", "~/z"), stdfs::path("/p/z"));
}

TEST(Paths, CompareComponentByComponent) {
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  // A leading "." is kept as a component, so {".", "a"} differs from {"a"}.
  EXPECT_FALSE(same_path("./a", "a"));
  // components leaves ".." in place; only resolve folds it.
  EXPECT_FALSE(same_path("/a/../b", "/b"));
  EXPECT_EQ(file_name("/usr/bin/"), "bin");
  EXPECT_EQ(file_name("/"), std::nullopt);
  EXPECT_EQ(file_name("a/.."), std::nullopt);
}

TEST(ReadJsonOrDefault, GivesTheDefaultAndSetsDamagedFilesAside) {
  TempDir tmp;
  testing::capture_logs();
  write_file(tmp / "good.json", R"({"name":"n","size":3})");
  write_file(tmp / "bad.json", "{");
  stdfs::create_directory(tmp / "folder.json");

  EXPECT_EQ(read_json_or_default<Sample>(tmp / "good.json"), (Sample{"n", 3}));
  EXPECT_EQ(read_json_or_default<Sample>(tmp / "missing.json"), Sample{});
  // Opening a folder for reading succeeds and the read then fails with EISDIR, so this covers an
  // error other than a missing file.
  EXPECT_EQ(read_json_or_default<Sample>(tmp / "folder.json"), Sample{});
  EXPECT_EQ(read_json_or_default<std::optional<Sample>>(tmp / "missing.json"), std::nullopt);
  // Has to come before the damaged file is read, as that is the first step expected to log.
  EXPECT_TRUE(testing::captured_logs().empty());

  EXPECT_EQ(read_json_or_default<std::optional<Sample>>(tmp / "bad.json"), std::nullopt);
  // Setting a file aside copies it, so the damaged original stays where it was.
  EXPECT_EQ(read_file(tmp / "bad.json"), "{");
  EXPECT_EQ(read_file(tmp / "bad.json.bad"), "{");
  EXPECT_EQ(mode_of(tmp / "bad.json.bad"), 0600u);
  // Taken from the parser itself, so the expected warning does not depend on the parser's wording.
  std::string error = json::from_text<Sample>("{").error();
  std::vector<testing::LogLine> expected{{logging::LogLevel::Warning, "quorbelin_server::system::fs",
                                          (tmp / "bad.json").native() + " is not valid JSON (" + error +
                                              "); a copy was kept beside it as .bad"}};
  EXPECT_EQ(testing::captured_logs(), expected);

  write_file(tmp / "wrong.json", R"({"size":1})");  // JSON, but not a Sample
  EXPECT_EQ(read_json_or_default<Sample>(tmp / "wrong.json"), Sample{});
  EXPECT_EQ(testing::captured_logs().back().message,
            (tmp / "wrong.json").native() + " is not valid JSON (missing field `name`); a copy was kept beside it as .bad");
}

}  // namespace
}  // namespace quorbelin::system::fs
