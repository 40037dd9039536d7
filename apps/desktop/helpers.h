// The helper processes the executable runs when started with a helper switch. Each takes no
// parameters (it reads its own arguments and standard input) and returns the exit status.
#pragma once

#include "entry.h"

namespace quorbelin::desktop::helpers {

int run(entry::Helper helper);

}  // namespace quorbelin::desktop::helpers
