/*
 * Replaces files whole, by filling a temporary file beside the target and renaming it into place,
 * and splits and folds paths as plain text. The writers differ in how they name the temporary file
 * and choose its mode, then meet in commit, which takes over the descriptor and the temporary
 * file. Errors travel as operating-system text taken from errno, so errno has to be saved before
 * any cleanup call can change it. set_aside and the copying branch of move_file are built on these
 * writers, and read_utf8 on read_existing.
 */
#include "system/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>

#include "base/unicode.h"
#include "base/utf8.h"
#include "logging/core/log.h"
#include "system/os_error.h"

namespace quorbelin::system::fs {
namespace stdfs = std::filesystem;

namespace {

// Makes a finished rename durable. A folder that cannot be opened or synced is not reported,
// because the new file is already in place by then. The parent of a bare "a.json" is empty and
// stands for the current folder.
void sync_dir(const stdfs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A fresh, exclusively created temporary file beside `target`, mode 0600. The name keeps the
// target's stem so a leftover is recognisable: providers.json -> providers.json.tmp-Ab12Cd.
Result<std::pair<int, stdfs::path>> make_temp(const stdfs::path& target) {
  stdfs::path name = target.filename();
  // The extension is replaced, so env.sh gives env.json.tmp-XXXXXX. mkostemp overwrites the six X
  // in place, which is why templ has to be writable and afterwards holds the real name.
  name.replace_extension("json.tmp");
  std::string templ = (target.parent_path() / name).string() + "-XXXXXX";
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  // fchmod is not narrowed by the umask, so the mode is exactly 0600 whatever the process's umask
  // is.
  if (::fchmod(fd, 0600) != 0) {
    std::string err = last_os_error();
    ::close(fd);
    ::unlink(templ.c_str());
    return fail(err);
  }
  return std::pair{fd, stdfs::path(templ)};
}

// Fills the temporary file, syncs it and renames it over `target`; removes it on any failure.
Status commit(int fd, const stdfs::path& temp, const stdfs::path& target,
              const std::function<bool(int)>& fill) {
  // The sync comes before the rename; otherwise a crash could leave the target's name on content
  // that never reached the disk. A fill that returns false must leave errno set, since that
  // becomes the error text.
  bool ok = fill(fd) && ::fsync(fd) == 0;
  int err = errno;
  // The descriptor is closed on every path, but a close error counts only when nothing failed
  // earlier, so the first failure is the one reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  sync_dir(target.parent_path());
  return {};
}

}  // namespace

namespace {

// The one write loop. A socket is written with send() so that a peer that has gone away fails the
// write instead of raising SIGPIPE; any other descriptor refuses send() and is written plainly.
bool write_loop(int fd, std::string_view bytes, bool socket) {
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    // No byte has been consumed at this point, so the same bytes are tried again with write(),
    // which then serves the rest of the call.
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the remainder is offered again: 4 of 10 bytes accepted leaves 6 for
    // the next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) { return write_loop(fd, bytes, false); }

bool send_all(int fd, std::string_view bytes) { return write_loop(fd, bytes, true); }

std::vector<std::string> components(const stdfs::path& path) {
  std::vector<std::string> out;
  std::string_view s = path.native();
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    // Empty parts come from repeated or trailing separators. A "." survives only as the very first
    // part: "./a" gives {".", "a"}, while "/./a" gives {"/", "a"} and "a/./b" gives {"a", "b"}.
    if (!part.empty() && !(part == "." && !(out.empty() && i == 0))) out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

bool same_path(const stdfs::path& a, const stdfs::path& b) { return components(a) == components(b); }

std::optional<std::string> file_name(const stdfs::path& path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

Status create_private_dirs(const stdfs::path& dir) {
  if (dir.empty()) return {};
  stdfs::path prefix;
  for (const auto& part : components(dir)) {
    // The prefix grows part by part and ".." is not folded, so "a/../b" creates a first and then b
    // beside it.
    prefix /= part;
    if (part == "/" || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST) {
      // EEXIST is reported for whatever holds the name. stat follows links, so a link to a folder
      // is accepted, while a plain file turns into "not a directory".
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return fail(os_error_text(err));
  }
  return {};
}

Status write_private(const stdfs::path& path, std::string_view bytes) {
  if (path.empty() || !path.has_relative_path() || !file_name(path)) return fail("No config folder");
  TRY(create_private_dirs(path.parent_path()));
  auto [fd, temp] = TRY(make_temp(path));
  return commit(fd, temp, path, [&](int out) { return write_all(out, bytes); });
}

Status write_replacing(const stdfs::path& path, std::string_view bytes) {
  stdfs::path target = path;
  struct stat st {};
  // A rename over the link would replace the link itself, so the link is resolved first.
  // weakly_canonical also accepts a link whose target does not exist yet.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    target = stdfs::weakly_canonical(path, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  // A new file is created 0666 so that the kernel narrows it by the umask, as any editor's would be;
  // an existing one is given its own bits back before the rename makes it visible.
  bool existed = ::stat(target.c_str(), &st) == 0;
  // Renaming would replace even a file its owner made read-only; refuse it as writing in place would.
  if (existed && S_ISREG(st.st_mode) && ::access(target.c_str(), W_OK) != 0) return fail(last_os_error());
  std::random_device random;
  int fd = -1;
  stdfs::path temp;
  // O_EXCL makes a taken name fail with EEXIST, which draws another random name, up to 100 times;
  // any other error ends the call at once. The replacement of an existing file starts at 0600 and
  // is opened up only by the fchmod below.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = target.parent_path() / fmt::format(".{}.tmp-{:08x}", target.filename().native(), random());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, existed ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return fail(last_os_error());
  }
  if (fd < 0) return fail(os_error_text(EEXIST));
  if (existed && ::fchmod(fd, st.st_mode & 07777) != 0) {
    std::string err = last_os_error();
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(err);
  }
  return commit(fd, temp, target, [&](int out) { return write_all(out, bytes); });
}

Status copy_durably(const stdfs::path& from, const stdfs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(last_os_error());
  auto temp = make_temp(to);
  if (!temp) {
    ::close(in);
    return fail(temp.error());
  }
  // commit closes the temporary file's descriptor but not `in`, which stays open until commit
  // returns. A read error returns false with errno set, so commit removes the partial copy.
  auto result = commit(temp->first, temp->second, to, [&](int out) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!write_all(out, std::string_view(buf, static_cast<size_t>(n)))) return false;
    }
  });
  ::close(in);
  return result;
}

Moved move_file(const stdfs::path& from, const stdfs::path& to) {
  // When the folder cannot be created the rename is skipped and the copy is tried; if that fails
  // too, its error is the one the caller gets.
  if (create_private_dirs(to.parent_path()) && ::rename(from.c_str(), to.c_str()) == 0) return {{}, true};
  if (auto copied = copy_durably(from, to); !copied) return {copied, false};
  if (::unlink(from.c_str()) != 0) return {fail(last_os_error()), true};
  return {{}, true};
}

stdfs::path resolve(const stdfs::path& root, std::string_view text) {
  std::string_view trimmed = unicode::trim(text);
  stdfs::path given;
  // Only "~/" is expanded; "~" and "~user/x" stay ordinary names under root. With neither variable
  // set the home is empty, so "~/z" becomes the relative "z" and lands under root.
  if (trimmed.size() >= 2 && trimmed.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    given = stdfs::path(home ? home : "") / std::string(trimmed.substr(2));
  } else {
    given = std::string(trimmed);
  }
  stdfs::path joined = given.is_absolute() ? given : root / given;
  std::vector<std::string> out;
  bool absolute = false;
  for (const auto& part : components(joined)) {
    if (part == "/") {
      absolute = true;
      out.clear();
    } else if (part == ".") {
      continue;
    } else if (part == "..") {
      // With nothing left to pop, ".." has no effect: root "/p" with "../../x" goes through [p],
      // [], [] and [x], giving "/x".
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(part);
    }
  }
  stdfs::path result = absolute ? stdfs::path("/") : stdfs::path();
  for (const auto& part : out) result /= part;
  return result;
}

Result<std::optional<std::string>> read_existing(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing parent folder also gives ENOENT and counts as a missing file; a plain file
    // standing where a parent should be gives ENOTDIR and is an error.
    if (errno == ENOENT) return std::nullopt;
    return fail(last_os_error());
  }
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a folder (EISDIR) or a read error
      std::string error = last_os_error();
      ::close(fd);
      return fail(std::move(error));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

namespace detail {

std::optional<std::string> read_utf8(const stdfs::path& path) {
  auto bytes = read_existing(path);
  // A failed read, a missing file and invalid UTF-8 all come back as nullopt, so
  // read_json_or_default treats them alike.
  if (!bytes || !*bytes || !utf8::is_valid(**bytes)) return std::nullopt;
  return std::move(**bytes);
}

}  // namespace detail

// An earlier .bad copy is replaced by the newer one. The warning is logged whether or not the copy
// succeeded; only its ending differs.
Status set_aside(const stdfs::path& path, std::string_view text, std::string_view error) {
  // The copy holds what the file held, so it is as private as the file itself.
  auto kept = write_private(stdfs::path(path.native() + ".bad"), text);
  logging::log(logging::LogLevel::Warning, "quorbelin_server::system::fs",
               fmt::format("{} is not valid JSON ({}){}", path.native(), error,
                           kept ? "; a copy was kept beside it as .bad" : ""));
  return kept;
}

}  // namespace quorbelin::system::fs
