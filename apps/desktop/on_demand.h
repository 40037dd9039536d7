// Shared libraries that the executable loads on first use rather than at its start. Agent programs
// start the executable as a helper before every tool call, and most helper runs never call into
// these libraries (libcurl with its thirty-odd libraries, ICU with its 30 MB of data): loading them
// at every start would cost each run more than the helper's own work. Stand-ins with the libraries'
// own names and signatures forward each call to the library, loaded once; the application module
// links the real libraries and never reaches them.
#pragma once

namespace quorbelin::desktop::on_demand {

// The address of `name` in the shared library `library` (a file name the loader looks for), loading
// the library on first use, privately to the stand-ins. A process that cannot load it or find the
// name has no way on: it says why on standard error and ends with status 1.
void* symbol(const char* library, const char* name);

template <class F>
F function(const char* library, const char* name) {
  return reinterpret_cast<F>(symbol(library, name));
}

}  // namespace quorbelin::desktop::on_demand
