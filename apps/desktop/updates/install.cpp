/*
 * Replaces the running AppImage with a downloaded package whose SHA-256 is already known. install
 * copies the package beside the AppImage, checks the copy against the hash and renames it over the
 * old file, so the path holds either the old program or the complete new one. The target comes
 * from the APPIMAGE environment variable, which can_install consults too, together with the
 * package format.
 */
#include "updates/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "system/fs.h"
#include "system/process.h"
#include "system/os_error.h"

namespace quorbelin::desktop::updates::install {

namespace fs = std::filesystem;
using system::process::Fd;

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

// Finalizes the context, so it is called once, after the last update. The 32 bytes become 64
// lower-case digits, the form in which install expects its hash.
std::string Sha256::hex() {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &length);
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

bool can_install(const Origin& origin) {
  const char* appimage = std::getenv("APPIMAGE");
  return origin.package_format == "appimage" && appimage != nullptr && *appimage != '\0';
}

// "Quorbelin-1.0.0-x86_64.AppImage" becomes "Quorbelin-1.0.0-x86_64.download" in the same folder,
// because rename cannot move a file across file systems.
fs::path staging_path(const fs::path& appimage) {
  fs::path staged = appimage;
  return staged.replace_extension("download");
}

namespace {

// Copies `from` into the fresh file `to`, flushes it and reads it back: its bytes must hash to
// `sha256`. The error is the system's text or what differs.
Status copy_checked(const fs::path& from, const fs::path& to, std::string_view sha256) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return fail(system::last_os_error());
  // Overwrites what an interrupted install left behind. A new file starts as 0600 and becomes
  // executable only after its hash matched.
  Fd out(::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return fail(system::last_os_error());
  std::string buffer(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system::last_os_error());
    if (n == 0) break;
    if (!system::fs::write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n))))
      return fail(system::last_os_error());
  }
  if (::fsync(out.get()) != 0) return fail(system::last_os_error());
  // What reached the disk is what gets installed: read it back rather than trusting the writes.
  Sha256 copy;
  // pread takes its own offset, since the writes left the file position at the end.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(out.get(), buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system::last_os_error());
    if (n == 0) break;
    copy.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    at += n;
  }
  if (copy.hex() != sha256) return fail("the copy does not match the verified download");
  if (::fchmod(out.get(), 0755) != 0) return fail(system::last_os_error());
  if (!out.close()) return fail(system::last_os_error());
  return {};
}

Status sync_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) return fail(system::last_os_error());
  return {};
}

}  // namespace

Status install(const fs::path& verified, std::string_view sha256) {
  // Set up before the first return, so the download is removed after success and failure alike.
  struct RemoveVerified {
    const fs::path& path;
    ~RemoveVerified() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_verified{verified};

  const char* appimage_env = std::getenv("APPIMAGE");
  if (appimage_env == nullptr || *appimage_env == '\0') return fail("Not running as an AppImage.");
  fs::path appimage(appimage_env);
  fs::path staged = staging_path(appimage);
  // Run as a lambda so that a failure in either the copy or the rename ends up in one value, and
  // the clean-up of the staged file and the message below are written once.
  auto replaced = [&]() -> Status {
    TRY(copy_checked(verified, staged, sha256));
    if (::rename(staged.c_str(), appimage.c_str()) != 0) return fail(system::last_os_error());
    // The new file is in place; flushing the folder makes the rename survive a power cut, and a
    // folder that cannot be flushed still holds the complete new file.
    (void)sync_folder(appimage.parent_path().empty() ? fs::path(".") : appimage.parent_path());
    return {};
  }();
  if (!replaced) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return fail(fmt::format("Could not replace {}: {}", appimage.string(), replaced.error()));
  }
  return {};
}

}  // namespace quorbelin::desktop::updates::install
