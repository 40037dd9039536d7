#include "on_demand.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace quorbelin::desktop::on_demand {

void* symbol(const char* library, const char* name) {
  // Each stand-in keeps the address it was given, so this runs once per function; the loader
  // hands back the library already loaded for the second and later ones.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "quorbelin: cannot load a library it needs: %s\n", dlerror());
    std::exit(1);
  }
  void* address = dlsym(handle, name);
  if (address == nullptr) {
    std::fprintf(stderr, "quorbelin: %s has no %s\n", library, name);
    std::exit(1);
  }
  return address;
}

}  // namespace quorbelin::desktop::on_demand
