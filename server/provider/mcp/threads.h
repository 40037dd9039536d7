// One detached thread for work nobody waits on. A thread that cannot start is logged under the
// caller's target and reported, so the caller can answer instead of waiting for ever.
#pragma once

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/core/log.h"

namespace quorbelin::provider::mcp {

template <class F>
bool start_thread(std::string_view target, F&& work) {
  try {
    std::thread(std::forward<F>(work)).detach();
    return true;
  } catch (const std::system_error&) {
    log_warning(target, "failed to spawn thread");
    return false;
  }
}

}  // namespace quorbelin::provider::mcp
