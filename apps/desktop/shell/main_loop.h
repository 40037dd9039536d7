// Handing work to the window shell's main loop, where all GTK and WebKit calls happen.
#pragma once

#include <functional>

namespace quorbelin::desktop::shell {

// Runs the task on the main loop's thread: now when already there, else as soon as the loop gets to
// it. (g_main_context_invoke would run it on the calling thread whenever the loop is not running,
// which must never happen to GTK or WebKit calls.)
void invoke_on_main(std::function<void()> task);

}  // namespace quorbelin::desktop::shell
