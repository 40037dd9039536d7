// Activation tokens: on Wayland a program started from here may take the focus only with a token
// from the compositor, so each opening asks for a fresh one and hands it to the program in
// XDG_ACTIVATION_TOKEN. None on any other display, and none on any failure: a missing token is
// never a failure of the opening.
#pragma once

#include <optional>
#include <string>

#include "shell/services.h"

namespace quorbelin::desktop::activation {

// Asks the main thread, which owns the toolkit's display, and waits for it; never call it there.
// None at once when the shell refuses the task.
std::optional<std::string> token(const shell::Services& services);

}  // namespace quorbelin::desktop::activation
