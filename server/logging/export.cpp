#include "logging/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_members.h"
#include "base/utf8.h"
#include "logging/files.h"
#include "logging/log_file.h"
#include "logging/read.h"
#include "logging/core/scrub.h"
#include "system/os_error.h"

namespace quorbelin::logging::files {

namespace fs = std::filesystem;

namespace {

// 1 January 1980, 00:00:00 in MS-DOS form: the earliest time a zip entry can carry.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kDefaultLevel = 6;

// The archive's own file, written in place through the descriptor the export created, so that the
// target's mode and its removal after a failure stay in the export's hands (libzip would otherwise
// write a temporary file of its own choosing and rename it).
class Output {
 public:
  explicit Output(int fd) : fd_(fd) { zip_error_init(&error_); }
  ~Output() { zip_error_fini(&error_); }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<Output*>(self)->handle(data, length, command);
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_STAT:
        // A new archive: nothing of the old file is kept.
        zip_error_set(&error_, ZIP_ER_READ, ENOENT);
        return -1;
      case ZIP_SOURCE_BEGIN_WRITE:
        position_ = 0;
        return ::ftruncate(fd_, 0) == 0 ? 0 : failed(ZIP_ER_WRITE);
      case ZIP_SOURCE_WRITE: {
        const char* bytes = static_cast<const char*>(data);
        zip_uint64_t done = 0;
        while (done < length) {
          ssize_t n = ::pwrite(fd_, bytes + done, length - done, static_cast<off_t>(position_ + done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return failed(ZIP_ER_WRITE, n < 0 ? errno : ENOSPC);
          done += static_cast<zip_uint64_t>(n);
        }
        position_ += done;
        end_ = std::max(end_, position_);
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        zip_int64_t at = zip_source_seek_compute_offset(position_, end_, data, length, &error_);
        if (at < 0) return -1;
        position_ = static_cast<zip_uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_COMMIT_WRITE:
        return ::fsync(fd_) == 0 ? 0 : failed(ZIP_ER_WRITE);
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
      case ZIP_SOURCE_FREE:
        return 0;  // the export removes a failed archive itself
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t failed(int code, int system = errno) {
    zip_error_set(&error_, code, system);
    return -1;
  }

  int fd_;
  zip_uint64_t position_ = 0;
  zip_uint64_t end_ = 0;
  zip_error_t error_;
};

// One entry's bytes: a text given up front, or a log file read (and scrubbed) only when libzip
// comes to this entry while writing the archive, and let go as soon as it has been compressed, so
// that the export holds one file in memory at a time.
class Entry {
 public:
  static Entry* text(std::string bytes) {
    auto* entry = new Entry;
    entry->bytes_ = std::move(bytes);
    entry->loaded_ = true;
    entry->size_ = entry->bytes_.size();
    return entry;
  }
  static Entry* file(fs::path path) {
    auto* entry = new Entry;
    entry->path_ = std::move(path);
    return entry;
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<Entry*>(self)->handle(data, length, command);
  }

 private:
  Entry() { zip_error_init(&error_); }
  ~Entry() { zip_error_fini(&error_); }

  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      case ZIP_SOURCE_STAT: {
        // libzip asks for the size before it writes the entry's header.
        if (!loaded_ && !sized_ && !load()) return -1;
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = size_;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        position_ = 0;
        return loaded_ || load() ? 0 : -1;
      case ZIP_SOURCE_READ: {
        size_t n = std::min<size_t>(length, bytes_.size() - position_);
        std::memcpy(data, bytes_.data() + position_, n);
        position_ += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        if (!path_.empty()) {
          std::string().swap(bytes_);
          loaded_ = false;
        }
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  bool load() {
    auto raw = detail::read_bytes(path_);
    // The writers rotate their logs and replace files by renaming while the export runs: a file
    // gone since it was listed is archived empty rather than failing the whole export.
    if (!raw && raw.error() == ENOENT) raw = std::string();
    if (!raw) {
      zip_error_set(&error_, ZIP_ER_READ, raw.error());
      return false;
    }
    bytes_ = scrub::redact(*raw);
    // The entry keeps the size it announced; the file may have grown since the last look.
    if (sized_) bytes_.resize(std::min<size_t>(bytes_.size(), size_));
    size_ = bytes_.size();
    loaded_ = sized_ = true;
    return true;
  }

  fs::path path_;
  std::string bytes_;
  bool loaded_ = false;
  bool sized_ = false;
  zip_uint64_t size_ = 0;
  size_t position_ = 0;
  zip_error_t error_;
};

// Adds one entry with the archive's fixed properties; takes `entry` over in every case.
Status add(zip_t* archive, const std::string& name, Entry* entry) {
  zip_source_t* source = zip_source_function(archive, Entry::callback, entry);
  if (!source) {
    Entry::callback(entry, nullptr, 0, ZIP_SOURCE_FREE);
    return fail(zip_strerror(archive));
  }
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return fail(zip_strerror(archive));
  }
  auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kDefaultLevel) != 0 ||
      zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) != 0 ||
      // No permissions: MS-DOS attributes of 0, so that unpacking uses the reader's defaults.
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0) != 0)
    return fail(zip_strerror(archive));
  return {};
}

Status write_archive(int fd, const struct stat& target, const fs::path& logs, const Json& document) {
  Output output(fd);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* sink = zip_source_function_create(Output::callback, &output, &error);
  zip_t* archive = sink ? zip_open_from_source(sink, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (sink) zip_source_free(sink);
    return fail(text);
  }
  zip_error_fini(&error);

  auto abandon = [&](std::string text) -> Status {
    zip_discard(archive);
    return fail(std::move(text));
  };

  Json facts = json::sorted(document);
  scrub::scrub(facts);
  if (auto added = add(archive, "system.json", Entry::text(scrub::pretty(facts))); !added)
    return abandon(added.error());

  for (const fs::path& launch : sessions(logs)) {
    for (const fs::path& path : files_under(launch)) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
        continue;  // the archive itself, saved into a launch folder
      int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (probe < 0) continue;  // unreadable logs are left out
      ::close(probe);
      std::string name = utf8::make_valid(path.lexically_relative(logs).generic_string());
      std::replace(name.begin(), name.end(), '\\', '/');
      if (auto added = add(archive, name, Entry::file(path)); !added) return abandon(added.error());
    }
  }

  if (zip_close(archive) != 0) return abandon(zip_strerror(archive));
  return {};
}

}  // namespace

Status export_logs(const fs::path& target, const Json& document) {
  const fs::path* launch = session();
  if (!launch || !launch->has_parent_path()) return fail("There are no logs yet");

  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("Could not create {}: {}", target.string(), system::last_os_error()));
  struct stat st {};
  ::fstat(fd, &st);
  bool regular = S_ISREG(st.st_mode);
  if (regular) ::fchmod(fd, 0600);  // an existing file would keep its old mode

  Status written = write_archive(fd, st, launch->parent_path(), document);
  if (::close(fd) != 0 && written) written = fail(system::last_os_error());
  if (written) return {};
  // Half an archive is of no use to anyone; only a file this export wrote is removed.
  if (regular) ::unlink(target.c_str());
  return fail(fmt::format("Could not write the logs: {}", written.error()));
}

}  // namespace quorbelin::logging::files
