#include "persistence/read_ahead.h"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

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
constexpr unsigned char kLeafIndex = 10;
constexpr unsigned char kLeafTable = 13;
constexpr size_t kLeafHeader = 8;
// Where the file's header keeps the bytes reserved at the end of every page.
constexpr size_t kReservedBytesAt = 20;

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

// A b-tree page's header: its type, its number of cells and where their pointers start (after the
// file's header on page 1); none when the page is too short for its header or its pointers.
struct Header {
  size_t at;
  unsigned char type;
  size_t cells;
  size_t pointers;
};
std::optional<Header> header_of(std::span<const unsigned char> page, uint32_t number) {
  size_t at = number == 1 ? kFileHeader : 0;
  if (page.size() < at + kInteriorHeader) return std::nullopt;
  unsigned char type = page[at];
  bool interior = type == kInteriorIndex || type == kInteriorTable;
  Header h{at, type, big16(page, at + 3), at + (interior ? kInteriorHeader : kLeafHeader)};
  if (h.pointers + 2 * h.cells > page.size()) return std::nullopt;
  return h;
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
  auto h = header_of(page, number);
  if (!h || (h->type != kInteriorIndex && h->type != kInteriorTable)) return {};
  auto valid = [&](uint32_t child) { return child >= 1 && child <= page_count; };

  Children out{.interior = true};
  out.pages.reserve(h->cells + 1);
  // Each cell starts with its left child's number; the right-most child is in the header.
  for (size_t i = 0; i < h->cells; ++i) {
    size_t cell = big16(page, h->pointers + 2 * i);
    if (cell < h->pointers + 2 * h->cells || cell + 4 > page.size()) return {};
    uint32_t child = big32(page, cell);
    if (!valid(child)) return {};
    out.pages.push_back(child);
  }
  uint32_t right = big32(page, h->at + 8);
  if (!valid(right)) return {};
  out.pages.push_back(right);
  return out;
}

namespace {

// SQLite's variable-length integer at `at`: its value and the bytes it takes; none when it runs past
// the end of `b`.
std::optional<std::pair<uint64_t, size_t>> varint(std::span<const unsigned char> b, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (at + i >= b.size()) return std::nullopt;
    unsigned char byte = b[at + i];
    if (i == 8) return std::pair{(value << 8) | byte, size_t{9}};
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return std::pair{value, i + 1};
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint32_t> overflow_heads(std::span<const unsigned char> page, uint32_t number, uint32_t usable,
                                     uint32_t page_count) {
  auto h = header_of(page, number);
  if (!h || usable < 480 || usable > page.size()) return {};
  // A table's interior cells hold only keys; an index's hold a whole entry, like its leaves.
  bool table = h->type == kLeafTable;
  if (!table && h->type != kLeafIndex && h->type != kInteriorIndex) return {};
  size_t child = h->type == kInteriorIndex ? 4 : 0;

  // How much of a payload stays on the page, by the file format's own rule: all of it up to
  // `most`; else at least `least`, plus what makes the rest fill whole overflow pages if that fits.
  const uint64_t most = table ? usable - 35 : (usable - 12) * 64 / 255 - 23;
  const uint64_t least = (usable - 12) * 32 / 255 - 23;
  std::vector<uint32_t> heads;
  for (size_t i = 0; i < h->cells; ++i) {
    size_t cell = big16(page, h->pointers + 2 * i) + child;
    auto payload = varint(page, cell);
    if (!payload) return heads;
    size_t at = cell + payload->second;
    if (table) {
      auto rowid = varint(page, at);
      if (!rowid) return heads;
      at += rowid->second;
    }
    uint64_t size = payload->first;
    if (size <= most) continue;
    uint64_t kept = least + (size - least) % (usable - 4);
    if (kept > most) kept = least;
    if (at + kept + 4 > page.size()) return heads;
    uint32_t head = big32(page, at + kept);
    if (head >= 1 && head <= page_count) heads.push_back(head);
  }
  return heads;
}

Pages read_trees(const std::filesystem::path& file, uint32_t page_size, std::vector<uint32_t> roots) {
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

  // A page met twice belongs to a damaged tree or chain, and is taken only the first time.
  std::vector<bool> seen(page_count + size_t{1});
  auto first_time = [&](uint32_t page) {
    if (page < 1 || page > page_count || seen[page]) return false;
    seen[page] = true;
    return true;
  };
  // Each tree's pages at the level being walked.
  std::vector<std::vector<uint32_t>> levels;
  for (uint32_t root : roots)
    if (first_time(root)) levels.push_back({root});

  unsigned char reserved = 0;
  if (::pread(fd, &reserved, 1, kReservedBytesAt) != 1) return {};
  const uint32_t usable = page_size - reserved;
  std::vector<uint32_t> leaves, heads;
  auto add_heads = [&](std::span<const unsigned char> page, uint32_t number) {
    for (uint32_t head : overflow_heads(page, number, usable, page_count))
      if (first_time(head)) heads.push_back(head);
  };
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
        for (uint32_t child : found.pages)
          if (first_time(child)) next.push_back(child);
        add_heads(buffer, level[i]);
      }
      level = std::move(next);
    }
  }

  // Rows too long for their leaf go on in a chain of overflow pages, each naming the next: the
  // chains are followed side by side, one page of each at a time, so that they too arrive together.
  Pages asked{.leaves = std::move(leaves)};
  for (uint32_t leaf : asked.leaves) {
    if (!read_page(fd, buffer, leaf)) break;
    add_heads(buffer, leaf);
  }
  while (!heads.empty()) {
    ask(fd, page_size, heads);
    asked.overflow.insert(asked.overflow.end(), heads.begin(), heads.end());
    std::vector<uint32_t> next;
    for (uint32_t page : heads) {
      if (!read_page(fd, buffer, page)) break;
      if (uint32_t following = big32(buffer, 0); first_time(following)) next.push_back(following);
    }
    heads = std::move(next);
  }
  return asked;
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
