// Feeds arbitrary pages to the web tool's HTML-to-text scan and checks what its text must keep:
// never longer than the page, valid UTF-8, no blank line at the start, never two blank lines in a
// row, and no line with white space at either end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "base/utf8.h"
#include "fault.h"
#include "harness/tools/web.h"

using namespace quorbelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The scan sees the body after it was decoded as UTF-8.
  std::string page = utf8::make_valid(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string text = harness::tools::web::html_to_text(page);
  if (text.size() > page.size()) fault("text longer than the page", text);
  if (!utf8::is_valid(text)) fault("invalid UTF-8", text);
  if (text.starts_with('\n')) fault("blank line at the start", text);
  if (text.find("\n\n\n") != std::string::npos) fault("two blank lines in a row", text);
  std::string_view rest = text;
  for (;;) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (unicode::trim(line).size() != line.size()) fault("line not trimmed", line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
