// quorbelin: the desktop application, or one of its helper processes.
//
// The executable holds only the entry point and the helpers; the desktop application is a module
// beside it, loaded on the desktop road (see modules.h).
#include <dlfcn.h>

#include <optional>
#include <string>

#include "entry.h"
#include "helpers.h"
#include "modules.h"

int main(int argc, char** argv) {
  using namespace quorbelin::desktop;
  std::optional<std::string> program_name;
  return entry::main(argc, argv,
                     entry::Runner{
                         .run_helper = [&](entry::Helper helper) { return helpers::run(helper, argc, argv); },
                         .set_program_name = [&](const char* name) { program_name = name; },
                         .run_desktop =
                             [&] {
                               modules::preload(modules::library_order());
                               // Global, so that the window shell module, loaded after it, binds to
                               // the application's code in it.
                               auto entry = modules::load_entry(modules::kDesktop, modules::kDesktopEntry,
                                                                RTLD_NOW | RTLD_GLOBAL);
                               if (!entry) return modules::load_failed(entry.error());
                               return reinterpret_cast<modules::DesktopEntry>(*entry)(
                                   argc, argv, program_name ? program_name->c_str() : nullptr);
                             },
                     });
}
