// Attachments: media types by extension, describing paths, strict Base64, and the private pasted
// files, all on a real temporary folder.
#include "threads/attachments.h"

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "logging/test_support.h"

namespace quorbelin::threads::attachments {
namespace {

namespace stdfs = std::filesystem;
using logging::testing::mode_of;
using logging::testing::read_file;
using logging::testing::TempDir;
using logging::testing::write_file;
using messages::AttachmentKind;

// The text after the last dot of the whole string is matched, in either letter case. In
// "/dir.png/file" that text is "png/file", which is no known extension, so a dot in a folder's
// name can't give a bare file name a type.
TEST(ImageMediaType, ComesFromTheLastDotOnly) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> type;
  } cases[] = {
      {"shot.PNG", "image/png"},   {"a.jpeg", "image/jpeg"}, {"B.JPG", "image/jpeg"},
      {"x.gif", "image/gif"},      {"x.webp", "image/webp"}, {"/dir.png/file", std::nullopt},
      {"dir.png/file.png", "image/png"},
      {"pack.tar.gz", std::nullopt}, {"README", std::nullopt}, {"ends.", std::nullopt},
      {"pic.bmp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_media_type(c.path), c.type) << c.path;
}

// A directory counts as a folder even when its name ends in .png, so the file system is asked
// before the extension. For a plain file the name decides: not-really.png holds text and is still
// an image.
TEST(AttachmentFromPath, KindByMetadataThenNameAndNamesByLastComponent) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "folder.png");
  write_file(dir.path() / "not-really.png", "text, not a picture");
  write_file(dir.path() / "notes.md", "x");

  auto folder = Attachment::from_path((dir.path() / "folder.png").native());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, AttachmentKind::Folder);
  EXPECT_EQ(folder->name, "folder.png");
  auto image = Attachment::from_path((dir.path() / "not-really.png").native());
  EXPECT_EQ(image->kind, AttachmentKind::Image);
  auto file = Attachment::from_path((dir.path() / "notes.md").native());
  EXPECT_EQ(file->kind, AttachmentKind::File);
  EXPECT_EQ(file->path, (dir.path() / "notes.md").native());

  // No normalisation of the path; a path without a last component is its own name.
  std::string dotted = (dir.path() / "folder.png" / "..").native();
  auto up = Attachment::from_path(dotted);
  EXPECT_EQ(up->name, dotted);
  EXPECT_EQ(up->path, dotted);
  EXPECT_EQ(Attachment::from_path("/")->name, "/");

  std::string missing = (dir.path() / "gone.txt").native();
  EXPECT_EQ(Attachment::from_path(missing).error(), missing + ": No such file or directory (os error 2)");
}

// Symbols are reported by decimal character code, offsets from 0. Canonical means that spare bits
// in the last symbol are zero: in "aGk=" the k is 36, binary 100100, with 00 to spare; in "aGl="
// the l is 37, binary 100101, and is refused. Five symbols leave one over, whose six bits are too
// few for a byte.
TEST(Base64, StrictStandardAlphabetWithCanonicalPadding) {
  struct Case {
    std::string_view data;
    std::optional<std::string> bytes;  // none: refused with `error`
    std::string_view error;
  } cases[] = {
      {"", "", ""},
      {"aGk=", "hi", ""},
      {"aGVsbG8=", "hello", ""},
      {"+/8=", "\xfb\xff", ""},
      {"aGVsbA==", "hell", ""},
      {"aGk", std::nullopt, "Invalid padding"},
      {"aGVsbA=", std::nullopt, "Invalid padding"},
      {"aGk==", std::nullopt, "Invalid padding"},
      {"aGVs\nbG8=", std::nullopt, "Invalid symbol 10, offset 4."},
      {"aGVs bG8=", std::nullopt, "Invalid symbol 32, offset 4."},
      {"data:image/png;base64,aGk=", std::nullopt, "Invalid symbol 58, offset 4."},
      {"aG=k", std::nullopt, "Invalid symbol 61, offset 2."},
      {"aGVsbG8_", std::nullopt, "Invalid symbol 95, offset 7."},
      {"aGl=", std::nullopt, "Invalid last symbol 108, offset 2."},
      {"aGVsbB==", std::nullopt, "Invalid last symbol 66, offset 5."},
      {"aGVsb", std::nullopt, "Invalid input length: 5"},
  };
  for (const auto& c : cases) {
    auto got = decode_base64(c.data);
    // An empty expected string is still a value, so the first case asserts that empty input
    // decodes to no bytes rather than being refused.
    if (c.bytes) {
      EXPECT_EQ(got, *c.bytes) << c.data;
    } else {
      ASSERT_FALSE(got) << c.data;
      EXPECT_EQ(got.error(), c.error) << c.data;
    }
  }
}

class Pasted : public ::testing::Test {
 protected:
  // The fixture creates neither local nor pasted, so the saving functions must make both levels,
  // and a test can see whether a refused call touched the disk.
  stdfs::path pasted() const { return dir_.path() / "local" / "pasted"; }
  std::vector<stdfs::path> files() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(pasted(), ec)) out.push_back(e.path());
    return out;
  }
  TempDir dir_;
};

// Empty text is accepted and gives an empty file. Both saves show the same name, "Pasted
// text.txt", while each file on disk is named by a fresh version 4 UUID, so the second paste
// doesn't replace the first.
TEST_F(Pasted, TextBecomesAPrivateFileNamedByANewId) {
  auto empty = save_pasted_text(pasted(), "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->name, "Pasted text.txt");
  EXPECT_EQ(empty->kind, AttachmentKind::File);
  auto text = save_pasted_text(pasted(), "token=abc\n");
  ASSERT_TRUE(text);
  EXPECT_NE(text->path, empty->path);
  EXPECT_EQ(read_file(text->path), "token=abc\n");
  EXPECT_EQ(read_file(empty->path), "");
  stdfs::path file(text->path);
  EXPECT_EQ(file.parent_path(), pasted());
  EXPECT_EQ(file.extension(), ".txt");
  EXPECT_TRUE(uuid::is_v4(file.stem().native()));
  EXPECT_EQ(mode_of(pasted()), 0700u);
  EXPECT_EQ(mode_of(pasted().parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
}

// The stored extension follows the media type, not the name: "diagram" as image/jpeg keeps its
// name and is stored as .jpg. Outer spaces and a trailing slash are dropped, so "a/b/" gives "b".
// With no name, an empty one or "..", the name becomes "Pasted image" plus that extension.
TEST_F(Pasted, PicturesAreNamedByTheGivenNamesLastComponent) {
  struct Case {
    std::string_view media_type;
    std::optional<std::string> name;
    std::string_view expected_name, extension;
  } cases[] = {
      {"image/png", "  /home/me/Pictures/cat.png  ", "cat.png", ".png"},
      {"image/png", "", "Pasted image.png", ".png"},
      {"image/png", "..", "Pasted image.png", ".png"},
      {"image/png", std::nullopt, "Pasted image.png", ".png"},
      {"image/jpeg", "diagram", "diagram", ".jpg"},
      {"image/webp", std::nullopt, "Pasted image.webp", ".webp"},
      {"image/gif", "a/b/", "b", ".gif"},
  };
  for (const auto& c : cases) {
    // The same PNG signature goes in under each media type, so the content is not compared with
    // the declared type.
    auto a = save_pasted_image(pasted(), c.media_type, "iVBORw0KGgo=", c.name);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->name, c.expected_name);
    EXPECT_EQ(a->kind, AttachmentKind::Image);
    EXPECT_EQ(stdfs::path(a->path).extension(), c.extension);
    EXPECT_EQ(read_file(a->path), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(mode_of(a->path), 0600u);
  }
}

// Media types are matched exactly, letter case included, and the short form image/jpg is refused
// too, unlike file extensions, where B.JPG is accepted.
TEST_F(Pasted, RefusalsLeaveNoFile) {
  EXPECT_EQ(save_pasted_image(pasted(), "image/PNG", "aGk=", std::nullopt).error(), "Can't attach a image/PNG image");
  EXPECT_EQ(save_pasted_image_bytes(pasted(), "image/jpg", "x", std::nullopt).error(), "Can't attach a image/jpg image");
  EXPECT_EQ(save_pasted_image(pasted(), "image/png", "aGk", std::nullopt).error(),
            "Pasted image is not valid base64: Invalid padding");
  EXPECT_EQ(save_pasted_image(pasted(), "image/png", "data:image/png;base64,aGk=", std::nullopt).error(),
            "Pasted image is not valid base64: Invalid symbol 58, offset 4.");
  // Even the folder is absent, so the media type and the Base64 are checked before anything is
  // created.
  EXPECT_FALSE(stdfs::exists(pasted()));
  // A file where the folder belongs: the system's text.
  stdfs::create_directories(pasted().parent_path());
  write_file(pasted(), "");
  EXPECT_EQ(save_pasted_text(pasted(), "x").error(), "Not a directory (os error 20)");
}

TEST(SaveTextFile, CreatesOrReplacesButNeverMakesFolders) {
  TempDir dir;
  auto path = dir.path() / "out.txt";
  ASSERT_TRUE(save_text_file(path, "a much longer first text"));
  // The shorter text must replace the longer one whole; writing over its start without truncating
  // would leave "shorth longer first text".
  ASSERT_TRUE(save_text_file(path, "short"));
  EXPECT_EQ(read_file(path), "short");
  EXPECT_EQ(save_text_file(dir.path() / "missing" / "out.txt", "x").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorbelin::threads::attachments
