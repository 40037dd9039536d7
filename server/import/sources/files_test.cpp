// Reading other programs' files: only regular files, line by line, and a line too long to be a
// record passed over without being held.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "import/sources/files.h"
#include "system/test_support.h"

namespace quorbelin::import::files {
namespace {

using ::testing::ElementsAre;
namespace stdfs = std::filesystem;

// Collects lines through the copying overload of next, since views into the file's buffer would
// not outlive the following call. A read error ends the loop just as the end of the file does.
std::vector<std::string> lines_of(const stdfs::path& path) {
  auto file = LineFile::open(path);
  EXPECT_TRUE(file.has_value()) << file.error();
  std::vector<std::string> out;
  std::string line;
  while (file && file->next(line) == LineFile::Step::Line) out.push_back(line);
  return out;
}

// A final line break adds no empty line, and a "\r" is removed just before "\n", so "x\r" keeps
// its own. In the last case the 3 MiB line makes the 1 MiB buffer double to 2 and then 4 MiB. The
// whole text is about 4.6 MiB, so the line of d's begins in one read and ends in the next.
TEST(LineFile, SplitsLinesAndKeepsALastLineStillBeingWritten) {
  system::testing::TempDir dir;
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"only a part of a rec", {"only a part of a rec"}},
      {"x\r", {"x\r"}},
      // lines longer than what is read at a time, and lines across the ends of reads
      {std::string(3 << 20, 'a') + "\n" + std::string(700 << 10, 'b') + "\r\nc\n" + std::string(900 << 10, 'd'),
       {std::string(3 << 20, 'a'), std::string(700 << 10, 'b'), "c", std::string(900 << 10, 'd')}},
  };
  for (const auto& c : cases) {
    system::testing::write_file(dir / "f", c.text);
    // Cutting the text to 40 characters keeps a failure in the megabyte case readable.
    EXPECT_EQ(lines_of(dir / "f"), c.lines) << c.text.substr(0, 40);
  }
}

// The zeros run for kLineLimit + 10 bytes. The buffer doubles up to 64 MiB, which is exactly the
// limit and not yet over it, then grows once more; the next read brings the line break, and the
// line is dropped for its length.
TEST(LineFile, PassesOverALineLongerThanTheLimit) {
  system::testing::TempDir dir;
  auto path = dir / "f";
  system::testing::write_file(path, "first\n");
  // A hole of zeros longer than the limit, then a line break and one more line.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(6 + kLineLimit + 10)), 0);
  {
    // Appending puts the line break right after the hole, so that the zeros and "last" are
    // separate lines.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\nlast\n", 6), 6);
    ::close(fd);
  }
  auto file = LineFile::open(path);
  ASSERT_TRUE(file);
  std::string line;
  // An overlong line handed out by mistake would appear as "long line" instead of flooding the
  // output.
  std::vector<std::string> out;
  while (file->next(line) == LineFile::Step::Line) out.push_back(line.size() < 100 ? line : "long line");
  EXPECT_THAT(out, ElementsAre("first", "last"));
  EXPECT_EQ(file->skipped(), 1u);
}

TEST(LineFile, OpensOnlyRegularFiles) {
  system::testing::TempDir dir;
  system::testing::write_file(dir / "real", "text\n");
  stdfs::create_symlink(dir / "real", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", dir / "zero");
  stdfs::create_symlink(dir / "loop", dir / "loop");
  stdfs::create_directory(dir / "folder");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "sock").string();
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EXPECT_THAT(lines_of(dir / "link"), ElementsAre("text"));
  EXPECT_TRUE(is_regular(dir / "link"));
  for (const char* name : {"fifo", "zero", "folder"}) {
    EXPECT_EQ(LineFile::open(dir / name).error(), "not a regular file") << name;
    EXPECT_FALSE(is_regular(dir / name)) << name;
    EXPECT_EQ(read_small(dir / name, 100).error(), "not a regular file") << name;
  }
  // On Linux, 40 is the error for too many symbolic links: the link points to itself, so the open
  // fails before there is a file to check.
  EXPECT_THAT(LineFile::open(dir / "loop").error(), ::testing::HasSubstr("os error 40"));
  // Opening a socket file fails in the open call itself, so the text is the system's and not "not
  // a regular file".
  EXPECT_FALSE(LineFile::open(dir / "sock").has_value());
  EXPECT_THAT(read_small(dir / "missing", 100).error(), ::testing::HasSubstr("os error 2"));
  // The file holds 5 bytes, so a limit of 4 refuses it and a limit of 5 accepts it: the limit
  // itself is allowed.
  EXPECT_EQ(read_small(dir / "real", 4).error(), "larger than 4 bytes");
  EXPECT_EQ(read_small(dir / "real", 5), Result<std::string>("text\n"));
  ::close(sock);
}

}  // namespace
}  // namespace quorbelin::import::files
