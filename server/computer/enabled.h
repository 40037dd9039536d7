// The process-wide computer-use switch: the built-in agent offers its computer-use tools only while
// it is on. The store alone sets it, from the settings' `computerUse`, when it opens and after every
// settings write that committed; agents read it from any thread.
#pragma once

#include <atomic>

namespace quorbelin::computer {

inline std::atomic<bool> ENABLED{false};

}  // namespace quorbelin::computer
