/*
 * Tests the page walk at three scales: the bytes of a single page, a whole database, and a small
 * file whose pages form a loop. `page` builds b-tree pages byte by byte, which gives the parser
 * and the loop test shapes that SQLite itself would not write. For the whole database the expected
 * page numbers come from SQLite's `dbstat` table through `pages_of`, and both sides are sorted
 * before they are compared, so the order of the walk does not matter.
 */
#include "persistence/read_ahead.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "persistence/test_support.h"

namespace quorbelin::persistence::read_ahead {
namespace {

using testing::TempDir;

// A 512-byte page whose b-tree header starts at `header`, with cells at the given offsets, each
// holding the child number given beside it.
std::vector<unsigned char> page(unsigned char type, size_t header, std::vector<std::pair<uint16_t, uint32_t>> cells,
                                uint32_t right, size_t size = 512) {
  // The header and the cell pointers are written without regard to `size`, so the buffer needs
  // room beyond it. With 260 cells the last pointer goes to bytes 530 and 531, past a 512-byte
  // page, and an 11-byte page ends before the last byte of the right child.
  std::vector<unsigned char> bytes(std::max<size_t>(size, 1024));  // cut to `size` once written
  // SQLite stores these numbers high byte first, whatever the machine's own order: 300 becomes the
  // bytes 1 and 44.
  auto put16 = [&](size_t at, uint32_t v) {
    bytes[at] = static_cast<unsigned char>(v >> 8);
    bytes[at + 1] = static_cast<unsigned char>(v);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v >> 16);
    put16(at + 2, v & 0xffff);
  };
  bytes[header] = type;
  put16(header + 3, static_cast<uint32_t>(cells.size()));
  // An interior page's header is 12 bytes long, the last four being the right child, and the cell
  // pointers follow it. Leaf types get the same layout here, although their real header is 8
  // bytes, since a leaf must yield no children whatever its bytes hold.
  put32(header + 8, right);
  for (size_t i = 0; i < cells.size(); ++i) {
    put16(header + 12 + 2 * i, cells[i].first);
    // A child that would not fit is not written: a cell at 510 needs bytes up to 513 of a 512-byte
    // page. Its pointer is still there, and that is what `children` has to refuse.
    if (cells[i].first + 4u <= size) put32(cells[i].first, cells[i].second);
  }
  bytes.resize(size);
  return bytes;
}

TEST(ReadAhead, ChildrenOfAPageFromItsBytes) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    uint32_t number;
    bool interior;
    std::vector<uint32_t> children;
  };
  const Case cases[] = {
      {"interior table page", page(5, 0, {{500, 7}, {490, 9}}, 11), 2, true, {7, 9, 11}},
      {"interior index page", page(2, 0, {{480, 3}}, 4), 2, true, {3, 4}},
      {"page 1, after the file's header", page(5, 100, {{500, 8}}, 12), 1, true, {8, 12}},
      {"page 1 read as if it had no file header", page(5, 100, {{500, 8}}, 12), 2, false, {}},
      {"table leaf", page(13, 0, {{500, 7}}, 0), 2, false, {}},
      {"index leaf", page(10, 0, {{500, 7}}, 0), 2, false, {}},
      {"not a b-tree page", page(0, 0, {}, 0), 2, false, {}},
      {"a child past the end of the file", page(5, 0, {{500, 7}, {490, 100}}, 11), 2, false, {}},
      {"a child numbered 0", page(5, 0, {{500, 0}}, 11), 2, false, {}},
      {"a right child past the end of the file", page(5, 0, {{500, 7}}, 100), 2, false, {}},
      {"a cell past the end of the page", page(5, 0, {{510, 7}}, 11), 2, false, {}},
      {"more cells than the page holds", page(5, 0, std::vector<std::pair<uint16_t, uint32_t>>(260, {500, 7}), 11), 2,
       false, {}},
      {"a page shorter than its header", page(5, 0, {}, 11, 11), 2, false, {}},
  };
  for (const auto& c : cases) {
    // The file is said to have 50 pages, so child 100 lies outside it while 11 and 12 are valid.
    // One bad child costs the page all of them: the case with 7, 100 and 11 expects an empty list,
    // not 7 and 11.
    Children found = children(c.bytes, c.number, 50);
    EXPECT_EQ(found.interior, c.interior) << c.what;
    EXPECT_EQ(found.pages, c.children) << c.what;
  }
}

std::vector<uint32_t> pages_of(SQLite::Database& db, const std::string& sql) {
  std::vector<uint32_t> out;
  SQLite::Statement select(db, sql);
  while (select.executeStep()) out.push_back(static_cast<uint32_t>(select.getColumn(0).getInt64()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReadAhead, FindsEveryLeafAndOverflowPageOfTablesAndIndexesSeveralLevelsDeep) {
  TempDir dir;
  auto file = dir / "spread.db";
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  try {
    db.exec("SELECT count(*) FROM dbstat");
  } catch (const SQLite::Exception&) {
    GTEST_SKIP() << "this SQLite has no dbstat table to check the walk against";
  }
  // Rows written in turns with another table's, so each table's pages are spread through the file;
  // the long rows, and their index's long keys, go on in overflow chains of different lengths.
  db.exec("CREATE TABLE wide (id INTEGER PRIMARY KEY, name TEXT UNIQUE, body TEXT); CREATE TABLE other (body TEXT);"
          "CREATE TABLE small (x); CREATE TABLE long_rows (id INTEGER PRIMARY KEY, body TEXT UNIQUE)");
  db.exec("INSERT INTO small VALUES (1)");
  SQLite::Statement wide(db, "INSERT INTO wide (name, body) VALUES (?1, printf('%.*c', 300, 'w'))");
  SQLite::Statement other(db, "INSERT INTO other VALUES (printf('%.*c', 900, 'o'))");
  SQLite::Statement long_row(db, "INSERT INTO long_rows (body) VALUES (?1 || printf('%.*c', ?2, 'l'))");
  db.exec("BEGIN");
  for (int i = 0; i < 20000; ++i) {
    // 7919 and 20000 share no factor, so all 20,000 names differ, as UNIQUE demands, yet arrive
    // out of order: 0, 7919, 15838, 3757. The name index therefore grows in scattered places
    // instead of at its end.
    wide.bind(1, "name number " + std::to_string(i * 7919 % 20000));
    wide.exec();
    wide.reset();
    if (i % 4 == 0) {
      other.exec();
      other.reset();
    }
    // Forty long rows, with bodies from about 1,000 to about 20,500 characters, so some chains run
    // over several 4,096-byte pages.
    if (i % 500 == 0) {
      long_row.bind(1, std::to_string(i));
      long_row.bind(2, 1000 + i);
      long_row.exec();
      long_row.reset();
    }
  }
  // `read_trees` opens the file by itself and cannot see this connection's uncommitted pages, so
  // the commit has to come before the walk.
  db.exec("COMMIT");

  const char* names = "('wide', 'sqlite_autoindex_wide_1', 'small', 'long_rows', 'sqlite_autoindex_long_rows_1')";
  std::vector<uint32_t> roots = pages_of(db, std::string("SELECT rootpage FROM sqlite_schema WHERE name IN ") + names);
  // A misspelt name would drop out of both the walk and the `dbstat` queries and the comparison
  // would still pass, hence the fixed count.
  ASSERT_EQ(roots.size(), 5u);
  // Deep enough that the walk goes through interior pages under interior pages.
  ASSERT_GE(db.execAndGet("SELECT max(length(path)) FROM dbstat WHERE name = 'wide'").getInt(), 9);

  // `small` holds one row, so its root page is itself a leaf and has to be among the leaves asked
  // for.
  Pages asked = read_trees(file, 4096, roots);
  std::sort(asked.leaves.begin(), asked.leaves.end());
  std::sort(asked.overflow.begin(), asked.overflow.end());
  EXPECT_EQ(asked.leaves,
            pages_of(db, std::string("SELECT pageno FROM dbstat WHERE pagetype = 'leaf' AND name IN ") + names));
  auto overflow = pages_of(db, std::string("SELECT pageno FROM dbstat WHERE pagetype = 'overflow' AND name IN ") + names);
  ASSERT_GT(overflow.size(), 40u);
  EXPECT_EQ(asked.overflow, overflow);

  EXPECT_TRUE(read_trees(dir / "missing.db", 4096, roots).leaves.empty());
  EXPECT_TRUE(read_trees(file, 100, roots).leaves.empty()) << "not a page size SQLite writes";
}

TEST(ReadAhead, AnInteriorPagePointingBackUpEndsTheWalk) {
  TempDir dir;
  auto file = dir / "loop.db";
  // Page 2 points at itself and at page 3, which points back at page 2.
  std::vector<unsigned char> bytes(512 * 3);
  auto two = page(5, 0, {{500, 2}}, 3), three = page(5, 0, {{500, 2}}, 2);
  // Pages are counted from 1, so page 2 starts at byte 512 and page 3 at 1024; page 1 stays zero,
  // as the walk starts at page 2.
  std::copy(two.begin(), two.end(), bytes.begin() + 512);
  std::copy(three.begin(), three.end(), bytes.begin() + 1024);
  testing::write_file(file, std::string(bytes.begin(), bytes.end()));
  // Neither page is a leaf, so the list must be empty; a walk that followed the loop for ever
  // would hang here.
  EXPECT_TRUE(read_trees(file, 512, {2}).leaves.empty());
}

}  // namespace
}  // namespace quorbelin::persistence::read_ahead
