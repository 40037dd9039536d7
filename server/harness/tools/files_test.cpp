#include "harness/tools/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "system/test_support.h"

namespace quorbelin::harness::tools::files {
namespace {

namespace stdfs = std::filesystem;
using system::testing::mode_of;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The numbered lines 1..n of "line{i}", as read_file shows them.
std::string numbered(size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i <= to; ++i) out += fmt::format("{:>6}\tline{}\n", i, i);
  return out;
}

TEST(ReadFile, NumbersTheLinesAskedForAndSaysWhereToReadOn) {
  struct Case {
    std::string content;
    uint64_t offset, limit;
    std::string expected;
  } cases[] = {
      {"", 1, 2000, "(empty file)"},
      {"\n", 1, 2000, "     1\t\n"},
      // Carriage returns before a line feed are not part of the line; a last line needs no feed.
      {"a\r\nb\r\nc", 1, 2000, "     1\ta\n     2\tb\n     3\tc\n"},
      {"a\rb\n", 1, 2000, "     1\ta\rb\n"},
      {"line1\nline2\nline3\n", 2, 1, numbered(2, 2) + "\n(3 lines in all; read on with offset 3)"},
      // Nothing shown: the note alone, naming the offset asked for; past the end, nothing at all.
      {"line1\nline2\nline3\n", 2, 0, "\n(3 lines in all; read on with offset 2)"},
      {"line1\nline2\nline3\n", 4, 2000, ""},
      {"line1\nline2\nline3\n", 9, 2000, ""},
      // Bytes that are not UTF-8 show as U+FFFD; a NUL past the first 8,192 bytes is text.
      {"\xff\xfe ok\n", 1, 2000, "     1\t\xEF\xBF\xBD\xEF\xBF\xBD ok\n"},
      {repeat("x", 9000) + std::string(1, '\0') + "\n", 1, 2000, "     1\t" + repeat("x", 2000) + "\n"},
      // A line is cut at 2,000 characters, not bytes, and its carriage return is dropped even
      // when the line is too long to be kept whole.
      {repeat("\xC3\xA9", 2500) + "\r\nline2\n", 1, 2000,
       "     1\t" + repeat("\xC3\xA9", 2000) + "\n" + numbered(2, 2)},
      {repeat("a", 8000) + "\r\n", 1, 2000, "     1\t" + repeat("a", 2000) + "\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "f.txt", c.content);
    auto text = files::read_file(dir / "f.txt", c.offset, c.limit);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.expected) << c.content.substr(0, 40) << " offset " << c.offset << " limit " << c.limit;
  }
}

TEST(ReadFile, StopsAtTheLineLimitAndAtTheByteBudget) {
  TempDir dir;
  std::string many;
  for (int i = 1; i <= 3000; ++i) many += fmt::format("line{}\n", i);
  write_file(dir / "many.txt", many);
  EXPECT_EQ(files::read_file(dir / "many.txt", 1, 2000).value(),
            numbered(1, 2000) + "\n(3000 lines in all; read on with offset 2001)");
  EXPECT_EQ(files::read_file(dir / "many.txt", 2990, 2000).value(), numbered(2990, 3000));

  // Each shown line takes 8 + 4,000 bytes: nine fit within 39,900 bytes, the tenth would not.
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += repeat("\xC3\xA9", 2500) + "\n";
  write_file(dir / "wide.txt", wide);
  auto text = files::read_file(dir / "wide.txt", 1, 2000).value();
  EXPECT_LE(text.size(), 39'900u);
  EXPECT_TRUE(
      text.ends_with("     9\t" + repeat("\xC3\xA9", 2000) + "\n\n(30 lines in all; read on with offset 10)"))
      << text.substr(text.size() - 100);
}

TEST(ReadFile, RefusesFoldersBinaryFilesAndAnythingButARegularFile) {
  TempDir dir;
  std::string base = dir.path().native();
  write_file(dir / "bin", repeat("x", 100) + std::string(1, '\0') + "rest");
  write_file(dir / "real.txt", "via link\n");
  stdfs::create_symlink(dir / "real.txt", dir / "link.txt");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A listening socket nobody writes to.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "sock").native();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(sock, 1);

  struct Case {
    stdfs::path path;
    std::string expected;  // the error, or the text
    bool ok = false;
  } cases[] = {
      {dir.path(), base + " is a directory; use list_dir"},
      {dir / "missing", base + "/missing: No such file or directory (os error 2)"},
      {dir / "bin", base + "/bin is a binary file"},
      {dir / "fifo", base + "/fifo is not a regular file"},
      {dir / "sock", base + "/sock is not a regular file"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {dir / "link.txt", "     1\tvia link\n", true},
  };
  for (const auto& c : cases) {
    auto text = files::read_file(c.path, 1, 2000);
    EXPECT_EQ(text.has_value(), c.ok) << c.path;
    EXPECT_EQ(text ? *text : text.error(), c.expected);
  }
  ::close(sock);
}

TEST(WriteFile, CreatesFoldersThenOverwritesKeepingTheModeAndNamesTheOutcome) {
  TempDir dir;
  EXPECT_EQ(files::write_file(dir / "a/b/c.txt", "x\ny", dir.path()).value(), "Created a/b/c.txt (2 lines)");
  EXPECT_EQ(read_file(dir / "a/b/c.txt"), "x\ny");
  ::chmod((dir / "a/b/c.txt").c_str(), 0640);
  EXPECT_EQ(files::write_file(dir / "a/b/c.txt", "", dir.path()).value(), "Wrote a/b/c.txt (0 lines)");
  EXPECT_EQ(read_file(dir / "a/b/c.txt"), "");
  EXPECT_EQ(mode_of(dir / "a/b/c.txt"), 0640u);

  // A new file gets what the umask leaves; a path outside the root shows whole.
  mode_t before = ::umask(027);
  auto created = files::write_file(dir / "new.txt", "one\n", dir / "a");
  ::umask(before);
  EXPECT_EQ(created.value(), fmt::format("Created {} (1 lines)", (dir / "new.txt").native()));
  EXPECT_EQ(mode_of(dir / "new.txt"), 0640u);

  // No temporary file is left beside the targets.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "a/b"), stdfs::directory_iterator()), 1);

  auto folder = files::write_file(dir / "a", "x", dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), (dir / "a").native() + ": Is a directory (os error 21)");
  write_file(dir / "plain", "");
  auto under_file = files::write_file(dir / "plain/x.txt", "x", dir.path());
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with((dir / "plain").native() + ": ")) << under_file.error();
}

TEST(WriteFile, WritesThroughALinkAndTheLinkStays) {
  TempDir dir;
  write_file(dir / "real.txt", "old");
  stdfs::create_symlink("real.txt", dir / "link.txt");
  EXPECT_EQ(files::write_file(dir / "link.txt", "new", dir.path()).value(), "Wrote link.txt (1 lines)");
  EXPECT_TRUE(stdfs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "real.txt"), "new");
  EXPECT_EQ(files::edit_file(dir / "link.txt", "new", "newer", false, dir.path()).value(), "Edited link.txt");
  EXPECT_TRUE(stdfs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "real.txt"), "newer");
}

// A write that fails half-way (here the file-size limit, as a full disk would) leaves the old
// content and no temporary file. The limit is set in a child so the test process keeps its own.
TEST(WriteFile, AFailedWriteLeavesTheOldContent) {
  TempDir dir;
  std::string old = repeat("old line\n", 10);
  write_file(dir / "f.txt", old);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{200, 200};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = files::write_file(dir / "f.txt", repeat("new line\n", 100), dir.path());
    auto edited = files::edit_file(dir / "f.txt", "old", repeat("new", 100), true, dir.path());
    std::string expected = (dir / "f.txt").native() + ": File too large (os error 27)";
    ::_exit(!written && written.error() == expected && !edited && edited.error() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the writes did not fail with the file-size error";
  EXPECT_EQ(read_file(dir / "f.txt"), old);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

// A file made read-only is not replaced, though the folder would allow it. Root may write
// anything, so the child gives up root first when it has it.
TEST(WriteFile, LeavesAReadOnlyFileAlone) {
  TempDir dir;
  write_file(dir / "f.txt", "kept");
  ::chmod((dir / "f.txt").c_str(), 0444);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::chown(dir.path().c_str(), 65534, 65534) != 0 ||
         ::chown((dir / "f.txt").c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    auto written = files::write_file(dir / "f.txt", "lost", dir.path());
    auto edited = files::edit_file(dir / "f.txt", "kept", "lost", false, dir.path());
    std::string expected = (dir / "f.txt").native() + ": Permission denied (os error 13)";
    ::_exit(!written && written.error() == expected && !edited && edited.error() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not give up root to test a read-only file";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the read-only file was not refused";
  EXPECT_EQ(read_file(dir / "f.txt"), "kept");
}

TEST(EditFile, ReplacesOneOrEveryOccurrenceAndAdaptsLineEndings) {
  struct Case {
    std::string content, old_string, new_string;
    bool replace_all;
    std::string expected;  // the answer or the error
    std::string after;     // the file afterwards
  } cases[] = {
      // Occurrences do not overlap, and the replacement is not searched again.
      {"aaa", "aa", "b", false, "Edited f.txt", "ba"},
      {"ab", "a", "aa", true, "Edited f.txt", "aab"},
      {"x y x", "x", "z", false,
       "old_string appears 2 times in f.txt; add surrounding lines to make it unique, or set replace_all",
       "x y x"},
      {"x y x", "x", "z", true, "Edited f.txt (2 places)", "z y z"},
      {"abc", "zz", "y", false, "old_string was not found in f.txt. Read the file again and match it exactly",
       "abc"},
      {"", "", "new\n", false, "Edited f.txt", "new\n"},
      {"abc", "", "x", false, "old_string is empty, but the file is not; give the text to replace", "abc"},
      // Line feeds of the model's text are read as the file's CRLF, in the new text too, but only
      // when the text is not found as given.
      {"a\r\nb\r\nc\r\n", "a\nb", "x\ny", false, "Edited f.txt", "x\r\ny\r\nc\r\n"},
      {"a\nb\r\n", "a\nb", "z", false, "Edited f.txt", "z\r\n"},
      {"a\r\nb\r\n", "a\r\nb", "z\n", false, "Edited f.txt", "z\n\r\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "f.txt", c.content);
    auto answer = files::edit_file(dir / "f.txt", c.old_string, c.new_string, c.replace_all, dir.path());
    EXPECT_EQ(answer ? *answer : answer.error(), c.expected) << c.content;
    EXPECT_EQ(read_file(dir / "f.txt"), c.after) << c.content;
  }
}

TEST(EditFile, RefusesWhatItCannotEdit) {
  TempDir dir;
  std::string base = dir.path().native();
  write_file(dir / "latin1.txt", "caf\xe9");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Sparse, so it takes no room on the disk.
  write_file(dir / "big.txt", "");
  stdfs::resize_file(dir / "big.txt", (64u << 20) + 1);
  struct Case {
    stdfs::path path;
    std::string old_string, new_string;
    std::string error;
  } cases[] = {
      // Equal strings fail before the file is looked at, even when there is none.
      {dir / "missing", "x", "x", "old_string and new_string are the same"},
      {dir / "missing", "", "", "old_string and new_string are the same"},
      {dir / "missing", "x", "y", base + "/missing: No such file or directory (os error 2)"},
      {dir.path(), "x", "y", base + ": Is a directory (os error 21)"},
      {dir / "latin1.txt", "caf", "x", base + "/latin1.txt: the file is not valid UTF-8 text"},
      {dir / "fifo", "x", "y", base + "/fifo is not a regular file"},
      {dir / "big.txt", "x", "y", base + "/big.txt is larger than 64 MB; change it with bash"},
  };
  for (const auto& c : cases) {
    auto answer = files::edit_file(c.path, c.old_string, c.new_string, false, dir.path());
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_FALSE(stdfs::exists(dir / "missing"));
  EXPECT_EQ(read_file(dir / "latin1.txt"), "caf\xe9");
}

TEST(ListDir, ListsEveryEntryInByteOrderWithFoldersMarked) {
  TempDir dir;
  for (const char* name : {"b", "B", "a.txt", ".hidden"}) write_file(dir / name, "");
  stdfs::create_directories(dir / "a/empty");
  stdfs::create_symlink(dir / "a", dir / "to_a");
  EXPECT_EQ(files::list_dir(dir.path(), dir.path()).value(), ":\n.hidden\nB\na.txt\na/\nb\nto_a");
  EXPECT_EQ(files::list_dir(dir / "a/empty", dir.path()).value(), "a/empty:\n");
  EXPECT_EQ(files::list_dir(dir / "a", dir / "elsewhere").value(), (dir / "a").native() + ":\nempty/");

  auto missing = files::list_dir(dir / "nope", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir / "nope").native() + ": No such file or directory (os error 2)");
  auto file = files::list_dir(dir / "b", dir.path());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), (dir / "b").native() + ": Not a directory (os error 20)");
}

TEST(ListDir, KeepsTheFirst500AndCountsTheRest) {
  TempDir dir;
  std::string expected = "many:\n";
  for (int i = 500; i >= 0; --i) write_file(dir / "many" / fmt::format("f{:03}", i), "");
  for (int i = 0; i < 500; ++i) expected += fmt::format("f{:03}{}", i, i < 499 ? "\n" : "");
  EXPECT_EQ(files::list_dir(dir / "many", dir.path()).value(), expected + "\n(501 entries in all)");
}

}  // namespace
}  // namespace quorbelin::harness::tools::files
