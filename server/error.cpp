#include "error.h"

#include "system/os_error.h"

namespace quorbelin {

Error Error::io(const std::error_code& code) {
  // Codes of the generic and system categories are errno values: word them as every other
  // operating-system failure of the engine is worded.
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return Error(Kind::Io, system::os_error_text(code.value()));
  return Error(Kind::Io, code.message());
}

std::string Error::text() const {
  if (kind_ == Kind::OutsideProject) return "Path is outside the project";
  return text_;
}

}  // namespace quorbelin
