/*
 * Checks how a project file is classed for preview, first from path and size alone, then against a
 * real temporary folder holding links, a directory and an oversized picture. The last test
 * describes a whole list of paths at once and compares its JSON text. The tests share no state:
 * the ones that touch the disk build their own folders.
 */
#include "workspace/media.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/record.h"
#include "system/test_support.h"

namespace quorbelin::workspace::media {
namespace {
namespace stdfs = std::filesystem;
using system::testing::TempDir;
using system::testing::write_file;

// The size limit is inclusive and binds pictures only: kMaxImageBytes is still an Image and one
// byte more is Other, while Cargo.lock at 1 << 30 bytes stays Text. A lone leading dot starts no
// extension, so ".png" is Other but "..png" is an Image.
TEST(PreviewKind, ByExtensionAndPictureSize) {
  struct Case {
    const char* path;
    uint64_t size;
    PreviewKind kind;
  } cases[] = {
      {"a.png", 10, PreviewKind::Image},         {"PHOTO.JPG", 10, PreviewKind::Image},
      {"a.avif", kMaxImageBytes, PreviewKind::Image}, {"a.png", kMaxImageBytes + 1, PreviewKind::Other},
      {"Cargo.lock", 1 << 30, PreviewKind::Text}, {"src/main.RS", 0, PreviewKind::Text},
      {"notes.md", 10, PreviewKind::Other},       {"a.txt", 10, PreviewKind::Other},
      {"Makefile", 10, PreviewKind::Other},       {".png", 10, PreviewKind::Other},
      {"..png", 10, PreviewKind::Image},          {"a.\xff", 10, PreviewKind::Other},
      {"\xff.png", 10, PreviewKind::Image},       {"dir.png/", 10, PreviewKind::Image},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_kind(c.path, c.size), c.kind) << c.path << " " << c.size;
}

TEST(MediaOf, DescribesOnlyPlainPathsInsideTheProject) {
  TempDir outside, root;
  write_file(outside / "x.png", "png");
  write_file(root / "pic.png", "12345");
  write_file(root / "main.rs", "fn main() {}");
  write_file(root / ".git/config.json", "{}");
  stdfs::create_directory(root / "dir.png");
  stdfs::create_symlink(outside / "x.png", root / "out.png");
  stdfs::create_symlink("pic.png", root / "in.png");
  // Truncating fails while big.png does not exist, which proves that the file grown below is the
  // one this test creates.
  ASSERT_EQ(::truncate((root / "big.png").c_str(), 0), -1);
  write_file(root / "big.png", "");
  ASSERT_EQ(::truncate((root / "big.png").c_str(), 30'000'000), 0);  // sparse 30 MB picture

  // Refused paths expect size 0 and Other, whereas a file that is merely missing keeps the kind
  // its name gives, as missing.png does. The link in.png stays inside the root and reports its
  // target's 5 bytes; out.png leads outside and is refused.
  struct Case {
    std::string path;
    uint64_t size;
    PreviewKind kind;
  } cases[] = {
      {"pic.png", 5, PreviewKind::Image},        {"./pic.png", 0, PreviewKind::Other},
      {"main.rs", 12, PreviewKind::Text},        {"missing.png", 0, PreviewKind::Image},
      {"big.png", 30'000'000, PreviewKind::Other}, {".git/config.json", 0, PreviewKind::Other},
      {"a/../pic.png", 0, PreviewKind::Other},    {(root / "pic.png").native(), 0, PreviewKind::Other},
      {"dir.png", 0, PreviewKind::Other},         {"out.png", 0, PreviewKind::Other},
      {"in.png", 5, PreviewKind::Image},          {"sub/./gone.rs", 0, PreviewKind::Text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = media_of(root.path(), "/registered/root", c.path);
    EXPECT_EQ(m.path, c.path);
    EXPECT_EQ(m.size, c.size);
    EXPECT_EQ(m.kind, c.kind);
  }
  // The absolute path is built on the second argument, not on the folder that is read, and the
  // file need not exist.
  EXPECT_EQ(media_of(root.path(), "/registered/root", "a/b.png").absolute, "/registered/root/a/b.png");
}

TEST(FileMedia, DescribesTheFirstFiftyPaths) {
  TempDir root;
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) paths.push_back(std::to_string(i) + ".png");
  auto list = file_media(root.path(), paths);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 50u);
  EXPECT_EQ(list->back().path, "49.png");
  EXPECT_EQ(json::to_text(list->front()),
            R"({"path":"0.png","absolute":")" + (root / "0.png").native() + R"(","size":0,"kind":"image"})");
  // A missing root fails the whole call, unlike the missing pictures above, which are still listed
  // with size 0.
  EXPECT_EQ(file_media(root / "gone", paths).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorbelin::workspace::media
