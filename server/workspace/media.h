// Descriptions of project files for the interface's previews: how big a file is and whether it
// may be shown as a picture, as text, or not at all.
//
//   auto list = TRY(media::file_media(root, {"logo.png", "src/main.rs"}));
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/result.h"

namespace quorbelin::workspace::media {

enum class PreviewKind { Image, Text, Other };

// Pictures larger than this are not previewed.
inline constexpr uint64_t kMaxImageBytes = 20'971'520;
// file_media describes at most this many paths.
inline constexpr size_t kMaxMediaPaths = 50;

struct FileMedia {
  std::string path;      // exactly as asked for
  std::string absolute;  // the root as registered joined with the path
  uint64_t size = 0;     // 0 when the file was not measured
  PreviewKind kind = PreviewKind::Other;
  bool operator==(const FileMedia&) const = default;
};

// One FileMedia for each of the first 50 paths, in order. Fails only when the root cannot be
// resolved (the operating system's text).
Result<std::vector<FileMedia>> file_media(const std::filesystem::path& root, const std::vector<std::string>& paths);

// One path, never failing: a path that is not plain names (leading "/" or "./", any ".."), that
// passes through ".git", that is a folder or that resolves outside the project is size 0, other;
// a path that cannot be read keeps the kind its name gives, with size 0.
FileMedia media_of(const std::filesystem::path& resolved_root, const std::filesystem::path& root, std::string_view path);

// The kind by the lower-cased extension of the last component, and for pictures by size.
PreviewKind preview_kind(const std::filesystem::path& path, uint64_t size);

}  // namespace quorbelin::workspace::media

template <>
struct quorbelin::json::EnumInfo<quorbelin::workspace::media::PreviewKind> {
  using K = quorbelin::workspace::media::PreviewKind;
  static constexpr std::array<EnumName<K>, 3> names{{
      {K::Image, "image", "Image"},
      {K::Text, "text", "Text"},
      {K::Other, "other", "Other"},
  }};
};

QUORBELIN_RECORD_DECL(quorbelin::workspace::media::FileMedia);
