#include "persistence/read_ahead.h"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace quorbelin::persistence::read_ahead {
namespace {

// SQLite's own limit on a b-tree's depth; a walk deeper than this is going round a damaged tree.
constexpr int kMostLevels = 20;
// The file's header, before page 1's own.
constexpr size_t kFileHeader = 100;
// An interior page's header: type, first free block, cell count, cell area, free bytes, right child.
constexpr size_t kInteriorHeader = 12;
constexpr unsigned char kInteriorIndex = 2;
constexpr unsigned char kInteriorTable = 5;

// Pages this close to each other are asked for in one request with those between them: a request
// costs the disk more than a few more pages in it.
constexpr uint32_t kGapRead = 4;
// The kernel reads at most its read-ahead size for one request and drops the rest, and that size is
// 128 KiB unless someone set it otherwise.
constexpr uint64_t kMostPerRequest = 128 * 1024;

uint32_t big16(std::span<const unsigned char> b, size_t at) { return (uint32_t{b[at]} << 8) | b[at + 1]; }
uint32_t big32(std::span<const unsigned char> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

void ask(int fd, uint64_t page_size, std::vector<uint32_t> pages) {
  std::sort(pages.begin(), pages.end());
  uint64_t most = std::max<uint64_t>(1, kMostPerRequest / page_size);
  for (size_t i = 0; i < pages.size();) {
    uint64_t first = pages[i], last = first;
    for (++i; i < pages.size() && pages[i] <= last + kGapRead + 1 && pages[i] - first < most; ++i) last = pages[i];
    ::posix_fadvise(fd, static_cast<off_t>((first - 1) * page_size), static_cast<off_t>((last - first + 1) * page_size),
                    POSIX_FADV_WILLNEED);
  }
}

bool read_page(int fd, std::vector<unsigned char>& buffer, uint32_t number) {
  size_t done = 0;
  off_t at = static_cast<off_t>(uint64_t{number - 1} * buffer.size());
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Children children(std::span<const unsigned char> page, uint32_t number, uint32_t page_count) {
  size_t header = number == 1 ? kFileHeader : 0;
  if (page.size() < header + kInteriorHeader) return {};
  if (page[header] != kInteriorIndex && page[header] != kInteriorTable) return {};
  size_t cells = big16(page, header + 3);
  size_t pointers = header + kInteriorHeader;
  if (pointers + 2 * cells > page.size()) return {};
  auto valid = [&](uint32_t child) { return child >= 1 && child <= page_count; };

  Children out{.interior = true};
  out.pages.reserve(cells + 1);
  // Each cell starts with its left child's number; the right-most child is in the header.
  for (size_t i = 0; i < cells; ++i) {
    size_t cell = big16(page, pointers + 2 * i);
    if (cell < pointers + 2 * cells || cell + 4 > page.size()) return {};
    uint32_t child = big32(page, cell);
    if (!valid(child)) return {};
    out.pages.push_back(child);
  }
  uint32_t right = big32(page, header + 8);
  if (!valid(right)) return {};
  out.pages.push_back(right);
  return out;
}

std::vector<uint32_t> read_trees(const std::filesystem::path& file, uint32_t page_size, std::vector<uint32_t> roots) {
  if (page_size < 512 || page_size > 65536) return {};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  uint64_t count = static_cast<uint64_t>(st.st_size) / page_size;
  if (count == 0 || count > UINT32_MAX) return {};
  auto page_count = static_cast<uint32_t>(count);

  // Each tree's pages at the level being walked; a page met twice belongs to a damaged tree.
  std::vector<bool> seen(page_count + size_t{1});
  std::vector<std::vector<uint32_t>> levels;
  for (uint32_t root : roots) {
    if (root < 1 || root > page_count || seen[root]) continue;
    seen[root] = true;
    levels.push_back({root});
  }

  std::vector<uint32_t> leaves;
  std::vector<unsigned char> buffer(page_size);
  for (int depth = 0; depth < kMostLevels; ++depth) {
    std::vector<uint32_t> wanted;
    for (const auto& level : levels) wanted.insert(wanted.end(), level.begin(), level.end());
    if (wanted.empty()) break;
    ask(fd, page_size, std::move(wanted));

    for (auto& level : levels) {
      std::vector<uint32_t> next;
      for (size_t i = 0; i < level.size(); ++i) {
        if (!read_page(fd, buffer, level[i])) break;
        Children found = children(buffer, level[i], page_count);
        if (!found.interior) {
          // A tree keeps all its leaves at one depth, so its first page at a level tells what the
          // level is: the leaves, once asked for, are not waited for.
          if (i == 0) {
            leaves.insert(leaves.end(), level.begin(), level.end());
            break;
          }
          continue;  // a leaf among interior pages: a damaged tree, walked no further there
        }
        for (uint32_t child : found.pages) {
          if (seen[child]) continue;
          seen[child] = true;
          next.push_back(child);
        }
      }
      level = std::move(next);
    }
  }
  return leaves;
}

std::jthread start(Connection& db, std::span<const char* const> names) {
  std::vector<uint32_t> roots;
  uint32_t page_size = 0;
  try {
    std::string sql = "SELECT rootpage FROM sqlite_schema WHERE name IN (";
    for (size_t i = 0; i < names.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
    SQLite::Statement select(db, sql);
    int index = 1;
    for (const char* name : names) select.bind(index++, name);
    while (select.executeStep()) {
      int64_t root = select.getColumn(0).getInt64();
      if (root > 0 && root <= UINT32_MAX) roots.push_back(static_cast<uint32_t>(root));
    }
    page_size = static_cast<uint32_t>(db.execAndGet("PRAGMA page_size").getInt());
  } catch (const SQLite::Exception&) {
    return {};  // only a hint: the open reads as it would have
  }
  if (roots.empty()) return {};
  return std::jthread([file = std::filesystem::path(db.getFilename()), page_size, roots = std::move(roots)]() mutable {
    read_trees(file, page_size, std::move(roots));
  });
}

}  // namespace quorbelin::persistence::read_ahead
