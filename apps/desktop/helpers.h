// The helper processes the executable runs when started with a helper switch. Each reads the
// arguments after its switch and its standard input, and returns the exit status. The helpers that
// agent programs start before every tool call touch nothing of the window toolkit or the engine's
// start-up: they run straight from here.
#pragma once

#include "entry.h"

namespace quorbelin::desktop::helpers {

// `argc`/`argv` are the process's own; argv[1] is the helper switch.
int run(entry::Helper helper, int argc, const char* const* argv);

}  // namespace quorbelin::desktop::helpers
