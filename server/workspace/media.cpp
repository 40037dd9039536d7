/*
 * Decides how project files may be previewed and measures them. file_media resolves the root once
 * and gives it to media_of for each path; that checks the path's parts, looks the file up and
 * confirms where it really lies, then lets preview_kind choose by extension and size. A refused
 * path still gets a record, with size 0 and kind other.
 */
#include "workspace/media.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/record.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "system/fs.h"
#include "system/os_error.h"
#include "workspace/fs.h"

namespace quorbelin::workspace::media {
namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kImages{"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico", "avif"};
constexpr std::array<std::string_view, 28> kTexts{
    "rs", "ts",  "tsx", "js", "jsx", "mjs", "cjs", "py", "go",  "java", "kt",   "swift", "c",    "h",
    "cc", "cpp", "hpp", "cs", "rb",  "php", "sh",  "css", "scss", "json", "toml", "yaml", "yml", "lock"};

bool contains(auto& list, std::string_view ext) { return std::find(list.begin(), list.end(), ext) != list.end(); }

}  // namespace

PreviewKind preview_kind(const stdfs::path& path, uint64_t size) {
  auto name = system::fs::file_name(path);
  if (!name) return PreviewKind::Other;
  size_t dot = name->rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".png" is Other.
  if (dot == std::string::npos || dot == 0) return PreviewKind::Other;
  std::string ext = unicode::lower_ascii(std::string_view(*name).substr(dot + 1));
  if (!utf8::is_valid(ext)) return PreviewKind::Other;
  // A picture of exactly 20,971,520 bytes is still shown; one byte more makes it Other.
  if (contains(kImages, ext)) return size <= kMaxImageBytes ? PreviewKind::Image : PreviewKind::Other;
  if (contains(kTexts, ext)) return PreviewKind::Text;
  return PreviewKind::Other;
}

FileMedia media_of(const stdfs::path& resolved_root, const stdfs::path& root, std::string_view path) {
  FileMedia media{.path = std::string(path), .absolute = utf8::make_valid((root / stdfs::path(path)).native())};
  stdfs::path given{std::string(path)};
  for (const auto& part : system::fs::components(given))
    if (part == "/" || part == "." || part == ".." || part == ".git") return media;
  stdfs::path joined = resolved_root / given;
  struct stat st {};
  if (::stat(joined.c_str(), &st) != 0) {
    // Size 0 passes the picture limit, so a missing "logo.png" is still an Image.
    media.kind = preview_kind(given, 0);
    return media;
  }
  if (S_ISDIR(st.st_mode)) return media;
  auto real = fs::real_path(joined);
  // Links are followed by now, so the comparison needs the resolved root as well.
  if (!real || !fs::within(*real, resolved_root)) return media;
  media.size = static_cast<uint64_t>(st.st_size);
  media.kind = preview_kind(given, media.size);
  return media;
}

Result<std::vector<FileMedia>> file_media(const stdfs::path& root, const std::vector<std::string>& paths) {
  auto resolved = fs::real_path(root);
  if (!resolved) return fail(system::os_error_text(resolved.error()));
  std::vector<FileMedia> out;
  // Refused paths keep their place, so out[i] describes paths[i]; paths past the limit are dropped
  // without an error.
  for (size_t i = 0; i < paths.size() && i < kMaxMediaPaths; ++i) out.push_back(media_of(*resolved, root, paths[i]));
  return out;
}

}  // namespace quorbelin::workspace::media

namespace quorbelin::json {
using workspace::media::FileMedia;
template <>
struct RecordInfo<FileMedia> {
  static constexpr std::string_view name = "FileMedia";
  static constexpr auto fields =
      std::make_tuple(required("path", &FileMedia::path), required("absolute", &FileMedia::absolute),
                      required("size", &FileMedia::size), required("kind", &FileMedia::kind));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::workspace::media::FileMedia);
