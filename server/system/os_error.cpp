#include "system/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quorbelin::system {

std::string os_error_text(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);  // the GNU form returns the text to use
  return fmt::format("{} (os error {})", text, code);
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace quorbelin::system
