// Feeds arbitrary bytes, as a check command's output, to the readers of test counts and failures and
// to the cut of the stored output, and checks what every reading must keep: failures with distinct,
// non-empty names, names and details of at most 200 characters and an ellipsis, valid UTF-8 out of
// valid UTF-8 in, and a stored output no longer than its limit and header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "checks/ops.h"
#include "checks/parse.h"

using namespace quorbelin;

namespace {

void check_text(std::string_view text, bool valid_input) {
  if (valid_input && !utf8::is_valid(text)) std::abort();
  if (valid_input && utf8::count_chars(text) > checks::parse::kMaxChars + 1) std::abort();
}

void read(std::string_view output, bool valid) {
  checks::parse::tests_ran(output);
  auto failures = checks::parse::failures(output);
  std::set<std::string> names;
  for (const auto& f : failures) {
    if (f.name.empty() || !names.insert(f.name).second) std::abort();
    check_text(f.name, valid);
    check_text(f.detail, valid);
  }
  if (auto stored = checks::ops::stored_output(output)) {
    if (stored->empty() || stored->size() > 16'384 + 64) std::abort();
    if (valid && !utf8::is_valid(*stored)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read(bytes, utf8::is_valid(bytes));
  // What the runs hand over: the output made valid where it was read.
  read(utf8::make_valid(bytes), true);
  return 0;
}
