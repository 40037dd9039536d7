#include "panic.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "logging/core/log.h"

namespace quorbelin::desktop::panic {

namespace {

constexpr std::string_view kTarget = "quorbelin_lib";

std::terminate_handler previous = nullptr;

[[noreturn]] void on_terminate() {
  report(describe(current_exception_message()));
  if (previous != nullptr) previous();
  std::abort();
}

}  // namespace

void install() {
  std::terminate_handler old = std::set_terminate(on_terminate);
  if (old != on_terminate) previous = old;
}

void report(std::string_view description) {
  log_error(kTarget, "panic: {}", description);
  // The process may end right after this: the record must be on disk first. A panic on the log's
  // own writer thread cannot wait for itself, hence the bound.
  if (auto sink = logging::sink()) sink->flush(std::chrono::seconds(2));
  fmt::print(stderr, "panic: {}\n", description);
  std::fflush(stderr);
}

std::string describe(std::string_view message) {
  std::string name;
  if (getpid() == static_cast<pid_t>(syscall(SYS_gettid))) {
    name = "main";
  } else {
    char buf[16] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) name = buf;
    if (name.empty()) name = "<unnamed>";
  }
  return fmt::format("{}, in thread '{}'", message, name);
}

std::string current_exception_message() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "the program was ended without an exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of an unknown type";
  }
}

}  // namespace quorbelin::desktop::panic
