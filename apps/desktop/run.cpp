/*
 * Loads the window shell module, passes the arguments and options to its entry point and returns
 * the resulting process status.
 */
#include "run.h"

#include <dlfcn.h>

#include "modules.h"

namespace quorbelin::desktop {

int run(int argc, const char* const* argv, const RunOptions& options) {
  auto entry = modules::load_entry(kShellModule, kShellEntry, RTLD_NOW | RTLD_LOCAL);
  if (!entry) return modules::load_failed(entry.error());
  return reinterpret_cast<ShellEntry>(*entry)(argc, argv, &options);
}

}  // namespace quorbelin::desktop
