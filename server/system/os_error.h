// The operating system's error texts, worded the way every error sentence of the engine shows them:
// "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace quorbelin::system {

// The text of one errno value, e.g. os_error_text(ENOENT) == "No such file or directory (os error 2)".
std::string os_error_text(int code);

// os_error_text(errno), for use right after the failing call.
std::string last_os_error();

}  // namespace quorbelin::system
