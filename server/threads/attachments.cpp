/*
 * Describes paths as message attachments and stores pasted content as files. Pasted text and
 * pictures share one helper, which writes a new file and then describes it by its path like any
 * other; the callers afterwards replace only the display name, so the path keeps the UUID. Base64
 * pictures are decoded first and then go the way of raw bytes.
 */
#include "threads/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/unicode.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "system/fs.h"
#include "system/os_error.h"
#include "threads/text.h"

namespace quorbelin::threads {

namespace stdfs = std::filesystem;
using system::last_os_error;

Result<messages::Attachment> messages::Attachment::from_path(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(fmt::format("{}: {}", path, last_os_error()));
  Attachment a;
  // The folder test comes before the extension, so a folder called "shots.png" is still a folder.
  if (S_ISDIR(st.st_mode))
    a.kind = AttachmentKind::Folder;
  else if (attachments::image_media_type(path))
    a.kind = AttachmentKind::Image;
  else
    a.kind = AttachmentKind::File;
  // File names may hold arbitrary bytes, hence the repair to valid UTF-8; a path without a last
  // component is shown whole.
  auto name = system::fs::file_name(p);
  a.name = utf8::make_valid(name ? *name : p);
  a.path = utf8::make_valid(p);
  return a;
}

namespace attachments {

namespace {

// `image_media_type` must know each extension listed here too: `from_path` decides the saved
// file's kind by it, and a picture with an unknown one would become a plain file.
struct ImageType {
  std::string_view media_type;
  std::string_view extension;
};

// The media types a pasted picture may have, with the extension of its file.
constexpr std::array<ImageType, 4> kPastedTypes{{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
}};

// Writes `bytes` into `fd` and closes it, reporting the first failure.
Status write_and_close(int fd, std::string_view bytes) {
  // The error text is taken before `close`, which may overwrite errno.
  Status written = system::fs::write_all(fd, bytes) ? Status() : fail(last_os_error());
  // The descriptor is closed even after a failed write, but a close error counts only when the
  // write succeeded.
  if (::close(fd) != 0 && written) return fail(last_os_error());
  return written;
}

// A new private file in the pasted folder, named by a fresh UUID and `extension`.
Result<Attachment> save_pasted(const stdfs::path& pasted_dir, std::string_view extension, std::string_view bytes) {
  TRY(system::fs::create_private_dirs(pasted_dir));
  stdfs::path file = pasted_dir / fmt::format("{}.{}", uuid::v4(), extension);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(last_os_error());
  TRY(write_and_close(fd, bytes));
  return Attachment::from_path(file.native());
}

}  // namespace

std::optional<std::string_view> image_media_type(std::string_view path) {
  size_t dot = path.rfind('.');
  // "shot." has nothing after its dot and gives none; for "/me.png/x" the text compared is
  // "png/x", which matches nothing.
  if (dot == std::string_view::npos || dot + 1 == path.size()) return std::nullopt;
  std::string ext = unicode::lower_ascii(path.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

Status save_text_file(const stdfs::path& path, std::string_view text) {
  // Unlike pasted files, this one follows links and gets the usual permissions, 0666 less the
  // umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error());
  return write_and_close(fd, text);
}

Result<Attachment> save_pasted_text(const stdfs::path& pasted_dir, std::string_view text) {
  Attachment a = TRY(save_pasted(pasted_dir, "txt", text));
  a.name = "Pasted text.txt";
  return a;
}

Result<Attachment> save_pasted_image_bytes(const stdfs::path& pasted_dir, std::string_view media_type,
                                           std::string_view bytes, const std::optional<std::string>& name) {
  const ImageType* type = nullptr;
  for (const auto& t : kPastedTypes)
    if (t.media_type == media_type) type = &t;
  if (!type) return fail(fmt::format("Can't attach a {} image", media_type));
  Attachment a = TRY(save_pasted(pasted_dir, type->extension, bytes));
  std::optional<std::string> given;
  // "  /tmp/cat.png " becomes "cat.png"; a name that leaves no last component falls back to the
  // default below.
  if (name) given = system::fs::file_name(std::string(text::trim(*name)));
  a.name = given ? utf8::make_valid(*given) : fmt::format("Pasted image.{}", type->extension);
  return a;
}

Result<Attachment> save_pasted_image(const stdfs::path& pasted_dir, std::string_view media_type,
                                     std::string_view base64, const std::optional<std::string>& name) {
  auto bytes = decode_base64(base64);
  if (!bytes) return fail("Pasted image is not valid base64: " + bytes.error());
  return save_pasted_image_bytes(pasted_dir, media_type, *bytes, name);
}

}  // namespace attachments
}  // namespace quorbelin::threads
