// Asking the kernel, all at once, for the pages of the tables a cold open reads through in full.
//
// Opening the store reads every thread row and the copy of every thread's last message. Rows that
// are replaced many times (as those copies are, at each new message) sit wherever SQLite found a free
// page, spread over the whole file, and SQLite reads them one page at a time, each read waiting for
// the disk. Asked for together, the disk serves them side by side: on a database of 2,000 threads
// this took the reading of those tables from about 60 ms to about 15.
//
// To learn where a table's pages are, the walk reads its interior pages itself, straight from the
// file, one level at a time, and hands the leaves to the kernel (`POSIX_FADV_WILLNEED`) without
// waiting for them. Rows too long for a page go on in chains of overflow pages; those are followed
// side by side, a page of every chain at a time. What it finds is only a hint: SQLite still reads every page itself. A page whose
// newer copy is still in the write-ahead log is read as the file holds it, which at worst asks for
// pages nobody reads, and a damaged page ends the walk of its table.
//
//   auto reading = read_ahead::start(db, {"threads", "last_messages"});  // joined when destroyed
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <thread>
#include <vector>

#include "persistence/database.h"

namespace quorbelin::persistence::read_ahead {

// What a page's bytes say of its children. A leaf, and anything that is not a b-tree page, has none.
struct Children {
  bool interior = false;
  std::vector<uint32_t> pages;  // the interior page's children, each between 1 and `page_count`
};

// The children of the page numbered `number` (counted from 1; page 1 holds the file's header
// before its own) whose bytes are `page`, in a file of `page_count` pages. An interior page whose
// cells point outside the file, or outside the page, is read as having no children.
Children children(std::span<const unsigned char> page, uint32_t number, uint32_t page_count);

// The first overflow page of each cell of the page numbered `number` whose bytes are `page` (a leaf,
// or an index's interior page: those are the pages whose cells hold rows or index entries),
// in a file of `page_count` pages whose pages keep `usable` bytes each for SQLite's b-trees.
// Cells that fit on the page have none; a cell that runs outside the page ends the list there.
std::vector<uint32_t> overflow_heads(std::span<const unsigned char> page, uint32_t number, uint32_t usable,
                                     uint32_t page_count);

// What the walk asked for.
struct Pages {
  std::vector<uint32_t> leaves;
  std::vector<uint32_t> overflow;
};

// Walks the b-trees whose root pages are `roots` in the database file `file`, reading their
// interior pages and asking for their leaves, then following their rows' overflow chains. Nothing
// when the file cannot be read.
Pages read_trees(const std::filesystem::path& file, uint32_t page_size, std::vector<uint32_t> roots);

// `read_trees` on a thread of its own, for the tables and indexes `names` of the database `db`
// (names it does not hold are passed over); the thread is joined when the result is destroyed.
std::jthread start(Connection& db, std::span<const char* const> names);

}  // namespace quorbelin::persistence::read_ahead
