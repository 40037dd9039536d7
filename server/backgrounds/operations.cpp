#include "backgrounds/operations.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/record.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "system/fs.h"
#include "system/os_error.h"
#include "system/process.h"

namespace quorbelin::backgrounds {
namespace {

using system::os_error_text;
using system::process::Fd;

constexpr std::array<std::string_view, 5> picture_extensions{"png", "jpg", "jpeg", "webp", "gif"};

// The part of the path's last component after its last dot; none when that component has no dot,
// only a leading one (".png") or ends in one.
std::optional<std::string_view> extension_of(std::string_view path) {
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

// The lower-cased extension when it names a picture kind we show.
std::optional<std::string> picture_extension(std::string_view path) {
  auto ext = extension_of(path);
  if (!ext || !utf8::is_valid(*ext)) return std::nullopt;
  std::string lower = unicode::lower_ascii(*ext);
  for (auto known : picture_extensions)
    if (lower == known) return lower;
  return std::nullopt;
}

// Copies the bytes of `source` to the new file `destination`; the error text on failure. The
// destination is created here (never an existing file) and removed again when the copy fails.
std::optional<std::string> copy_file(const std::string& source, const std::string& destination) {
  if (source.find('\0') != std::string::npos)
    return std::string("file name contained an unexpected NUL byte");
  // Not blocking on open keeps a FIFO under a picture's name from hanging the import.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return os_error_text(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error_text(errno);
  if (!S_ISREG(st.st_mode))
    return std::string("the source path is neither a regular file nor a symlink to a regular file");
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) return os_error_text(errno);

  auto failed = [&](int code) {
    out.close();
    ::unlink(destination.c_str());
    return os_error_text(code);
  };
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    if (!system::fs::write_all(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) return failed(errno);
  }
  if (!out.close()) {
    int code = errno;
    ::unlink(destination.c_str());
    return os_error_text(code);
  }
  return std::nullopt;
}

}  // namespace

Status set_thread_background(ThreadBackgroundStore& store, std::string_view thread_id,
                             std::optional<ChatBackground> background) {
  return store.update_background(thread_id,
                                 [&](std::optional<ChatBackground>& current) { current = background; });
}

std::string state_key(std::string_view thread_id) {
  return fmt::format("chat-background:{}", thread_id);
}

std::optional<std::string> stored_value(const std::optional<ChatBackground>& background) {
  if (!background) return std::nullopt;
  return json::to_text(*background);
}

std::optional<ChatBackground> read_stored_value(std::string_view text) {
  auto background = json::from_text<ChatBackground>(text);
  if (!background) return std::nullopt;
  return std::move(*background);
}

Result<std::string> import_background_image(const std::filesystem::path& folder, std::string_view source) {
  auto ext = picture_extension(source);
  if (!ext) return fail(fmt::format("{} is not a PNG, JPEG, WebP or GIF picture", source));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec.value()));
  std::filesystem::path destination = folder / fmt::format("{}.{}", uuid::v4(), *ext);
  if (auto error = copy_file(std::string(source), destination.string()))
    return fail(fmt::format("couldn't copy {}: {}", source, *error));
  return utf8::make_valid(destination.string());
}

}  // namespace quorbelin::backgrounds
