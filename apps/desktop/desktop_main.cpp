// The desktop module's entry point: the executable hands over to it on the desktop road, after the
// entry point has chosen the program name and prepared the environment.
#include <type_traits>

#include "commands/registry.h"
#include "modules.h"
#include "run.h"
#include "setup.h"

extern "C" __attribute__((visibility("default"))) int quorbelin_desktop_main(int argc, const char* const* argv,
                                                                            const char* program_name) {
  using namespace quorbelin::desktop;
  static_assert(std::is_same_v<decltype(&quorbelin_desktop_main), modules::DesktopEntry>);
  RunOptions options{
      .register_commands = commands::register_all, .setup = setup, .page_load = page_load, .close_requested = close_requested, .exiting = exiting, .stored_theme = stored_theme,
      .page_settings = page_settings};
  if (program_name != nullptr) options.program_name = program_name;
  return run(argc, argv, options);
}
