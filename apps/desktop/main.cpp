// quorbelin: the desktop application, or one of its helper processes.
#include <glib.h>

#include "entry.h"
#include "helpers.h"
#include "run.h"

int main(int argc, char** argv) {
  using namespace quorbelin::desktop;
  return entry::main(argc, argv,
                     entry::Runner{
                         .run_helper = helpers::run,
                         .set_program_name = [](const char* name) { g_set_prgname(name); },
                         .run_desktop = [&] { return run(argc, argv); },
                     });
}
