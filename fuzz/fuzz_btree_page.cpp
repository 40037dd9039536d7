// Feeds arbitrary bytes, as one page of a database file, to the readers of a b-tree page's children
// and of a leaf's overflow chains (the read-ahead at open walks pages it has not checked): they must
// never read outside the page, and every page they give is a page of the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "persistence/read_ahead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks page 1 (with the file's header) or another, and the file's size.
  uint32_t number = data[0] & 1 ? 1 : 2;
  uint32_t page_count = 1 + (data[0] >> 1) * 1000;
  std::span<const unsigned char> page(data + 1, size - 1);
  auto found = quorbelin::persistence::read_ahead::children(page, number, page_count);
  if (!found.interior && !found.pages.empty()) std::abort();
  for (uint32_t child : found.pages)
    if (child < 1 || child > page_count) std::abort();
  // The same bytes as a leaf, with each usable size a page of their length can have.
  for (uint32_t usable = 480; usable <= page.size(); usable += 97)
    for (uint32_t head : quorbelin::persistence::read_ahead::overflow_heads(page, number, usable, page_count))
      if (head < 1 || head > page_count) std::abort();
  return 0;
}
