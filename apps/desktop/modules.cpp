/*
 * Loads libraries at run time and hands back a module's entry symbol, or the reason as text for
 * load_failed to print.
 */
#include "modules.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace quorbelin::desktop::modules {

Result<void*> load_entry(const char* file, const char* entry, int flags) {
  std::error_code ec;
  // The link names the running executable itself, so its modules are found whatever the working
  // directory or argv[0].
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("cannot find the running executable: {}", ec.message()));
  std::filesystem::path module = executable.parent_path() / file;
  void* handle = dlopen(module.c_str(), flags);
  if (handle == nullptr) return fail(dlerror());
  void* symbol = dlsym(handle, entry);
  if (symbol == nullptr) return fail(fmt::format("{} has no {}", module.string(), entry));
  return symbol;
}

void preload(std::span<const char* const> libraries) {
  // A library that does not load is skipped; calling dlerror clears its message.
  for (const char* library : libraries) {
    // Never closed: the modules loaded next keep every one of them for the life of the process.
    if (dlopen(library, RTLD_NOW | RTLD_LOCAL) == nullptr) dlerror();
  }
}

int load_failed(const std::string& error) {
  fmt::print(stderr, "error while building Quorbelin: {}\n", error);
  return 101;
}

}  // namespace quorbelin::desktop::modules
