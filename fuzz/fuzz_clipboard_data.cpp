// Feeds arbitrary bytes to the readers of what other programs put on the clipboard: Chromium's web
// custom data and file URI lists. They must never fail, and what they give is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "clipboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorbelin::desktop::clipboard;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto found = custom_data_find(bytes, "vscode-editor-data"); found && !quorbelin::utf8::is_valid(*found)) std::abort();
  for (const auto& path : paths_of_uri_list(bytes))
    if (!quorbelin::utf8::is_valid(path) || path.empty() || path.front() != '/') std::abort();
  return 0;
}
