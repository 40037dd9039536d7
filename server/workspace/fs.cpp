/*
 * Turns folders into projects and keeps the paths used in them inside their root. Containment is
 * judged on paths that realpath has resolved, compared by whole components in within, so neither a
 * link nor a shared name prefix passes for being inside. read_file goes through resolve_inside,
 * which needs an existing entry, while missing_files goes through confine, which also accepts
 * entries that are gone. create_project_dir prepares a folder, starts a repository in it and ends
 * in make_project. No state is kept between calls.
 */
#include "workspace/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/unicode.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "system/fs.h"
#include "system/os_error.h"
#include "workspace/git.h"

namespace quorbelin::workspace::fs {
namespace stdfs = std::filesystem;
using system::os_error_text;

namespace {

// Follows links, so a link to a folder counts; a path that cannot be examined counts as no folder.
bool is_dir(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string text_of(const stdfs::path& path) { return utf8::make_valid(path.native()); }

}  // namespace

std::expected<stdfs::path, int> real_path(const stdfs::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(errno);
  return stdfs::path(resolved.get());
}

bool within(const stdfs::path& path, const stdfs::path& root) {
  auto p = system::fs::components(path);
  auto r = system::fs::components(root);
  // The size check comes first because std::equal reads as many components of p as r has. "/a/bc"
  // is not within "/a/b": the second names differ.
  return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

Result<projects::Project> make_project(const stdfs::path& folder) {
  auto resolved = real_path(folder);
  if (!resolved) return fail(fmt::format("Cannot open {}: {}", text_of(folder), os_error_text(resolved.error())));
  if (!is_dir(*resolved)) return fail(fmt::format("{} is not a folder", text_of(folder)));
  // "/" has no last component, so the project is then named after its whole path.
  auto name = system::fs::file_name(*resolved);
  return projects::Project{
      .id = uuid::v4(),
      .name = name ? utf8::make_valid(*name) : text_of(*resolved),
      .path = text_of(*resolved),
  };
}

Result<projects::Project> create_project_dir(const stdfs::path& parent, std::string_view name) {
  std::string trimmed(unicode::trim(name));
  if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.find_first_of("/\\") != std::string::npos)
    return fail("Project name must be a single folder name");
  auto resolved = real_path(parent);
  if (!resolved) return fail(fmt::format("Cannot open {}: {}", text_of(parent), os_error_text(resolved.error())));
  if (!is_dir(*resolved)) return fail(fmt::format("{} is not a folder", text_of(*resolved)));

  stdfs::path target = *resolved / trimmed;
  struct stat st {};
  // Any failure of stat falls through to create_directories, which reports what stands in the way.
  if (::stat(target.c_str(), &st) == 0) {
    std::string taken = fmt::format("{} already exists and is not empty", text_of(target));
    if (!S_ISDIR(st.st_mode)) return fail(taken);
    DIR* dir = ::opendir(target.c_str());
    if (!dir) return fail(system::last_os_error());
    bool empty = true;
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") {
        empty = false;
        break;
      }
    }
    ::closedir(dir);
    if (!empty) return fail(taken);
  }
  std::error_code ec;
  // An empty folder that already exists is no error here and is simply kept.
  stdfs::create_directories(target, ec);  // 0777 before the umask
  if (ec) return fail(os_error_text(ec.value()));
  TRY(git::init_repository(target));
  return make_project(target);
}

Result<stdfs::path> resolve_inside(const stdfs::path& root, std::string_view path) {
  auto real_root = real_path(root);
  if (!real_root) return fail(os_error_text(real_root.error()));
  // Joining an absolute path drops the root, so "/etc/passwd" is resolved as it stands and then
  // refused by within.
  auto resolved = real_path(*real_root / stdfs::path(path));
  if (!resolved) return fail(fmt::format("{}: {}", path, os_error_text(resolved.error())));
  if (!within(*resolved, *real_root)) return fail(std::string(kOutsideProject));
  return *resolved;
}

Result<std::string> read_file(const stdfs::path& root, std::string_view path) {
  stdfs::path file = TRY(resolve_inside(root, path));
  struct stat st {};
  // The type is checked before opening, since opening a FIFO for reading waits for a writer.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a file", path));
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(system::last_os_error());
  std::string bytes;
  // The extra byte tells a full file from one too large: 2,097,152 bytes pass, and reading
  // 2,097,153 proves the excess without reading the rest.
  bytes.resize(kMaxReadBytes + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the zero bytes that resize filled in, which the NUL search below would take for
  // binary content.
  bytes.resize(got);
  if (got > kMaxReadBytes) return fail("File is larger than 2 MB");
  if (bytes.find('\0') != std::string::npos) return fail("Binary file");
  return utf8::make_valid(bytes);
}

Status confine(const stdfs::path& root, std::string_view path) {
  auto outside = [] { return fail(std::string(kOutsideProject)); };
  stdfs::path given{std::string(path)};
  if (given.is_absolute()) return outside();
  size_t names = 0;
  for (const auto& part : system::fs::components(given)) {
    // Judged by the text alone, so even "src/.." is refused.
    if (part == "..") return outside();
    if (part != ".") ++names;
  }
  if (names == 0) return outside();
  auto real_root = real_path(root);
  if (!real_root) return fail(os_error_text(real_root.error()));
  // Git takes the last component as it is (a link stays a link), and the path may be gone (a
  // deleted file, a removed folder): judge the deepest existing folder above it, which is where a
  // link could lead out.
  stdfs::path probe = (*real_root / given).parent_path();
  // For "gone/deep/file" this tries gone/deep, then gone, then the root, which resolves and is
  // accepted.
  for (;;) {
    auto real = real_path(probe);
    if (real) return within(*real, *real_root) ? Status{} : outside();
    // Only a missing folder justifies looking higher; after another error, such as denied access,
    // the place cannot be judged.
    if (real.error() != ENOENT && real.error() != ENOTDIR) return fail(os_error_text(real.error()));
    if (!probe.has_relative_path() || probe == *real_root) return outside();
    probe = probe.parent_path();
  }
}

std::vector<std::string> missing_files(const stdfs::path& root, const std::vector<std::string>& paths) {
  std::vector<std::string> missing;
  for (const auto& path : paths) {
    // A path that leads out of the project counts as missing: the answer must not tell what
    // exists elsewhere on the machine.
    struct stat st {};
    // confine runs first, so lstat is not asked about a refused path. lstat finds a dangling link
    // itself, where stat would fail on its target.
    if (!confine(root, path) || ::lstat((root / path).c_str(), &st) != 0) missing.push_back(path);
  }
  return missing;
}

}  // namespace quorbelin::workspace::fs
