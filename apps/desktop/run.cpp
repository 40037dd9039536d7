#include "run.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

namespace quorbelin::desktop {

int run(int argc, const char* const* argv, const RunOptions& options) {
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path module = executable.parent_path() / kShellModule;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fmt::print(stderr, "error while building Quorbelin: {}\n", dlerror());
    return 101;
  }
  auto entry = reinterpret_cast<ShellEntry>(dlsym(handle, kShellEntry));
  if (entry == nullptr) {
    fmt::print(stderr, "error while building Quorbelin: {} has no {}\n", module.string(), kShellEntry);
    return 101;
  }
  // The module stays loaded until the process ends: its threads and callbacks may outlive `entry`.
  return entry(argc, argv, &options);
}

}  // namespace quorbelin::desktop
