// quorbelin: the desktop application, or one of its helper processes.
#include "commands/registry.h"
#include "entry.h"
#include "helpers.h"
#include "run.h"
#include "setup.h"

int main(int argc, char** argv) {
  using namespace quorbelin::desktop;
  RunOptions options{
      .register_commands = commands::register_all, .setup = setup, .exiting = exiting, .stored_theme = stored_theme};
  return entry::main(argc, argv,
                     entry::Runner{
                         .run_helper = [&](entry::Helper helper) { return helpers::run(helper, argc, argv); },
                         .set_program_name = [&](const char* name) { options.program_name = name; },
                         .run_desktop = [&] { return run(argc, argv, options); },
                     });
}
