// The panic hook of the desktop application: whatever ends the process unexpectedly (an exception
// that no one caught, a call of std::terminate, a failed start-up) leaves one error record
// "panic: {description}" in the application log, and the description on standard error, before the
// process goes the way it would have gone without the hook.
//
// The description is the failure's message and where it happened (the thread's name).
#pragma once

#include <string>
#include <string_view>

namespace quorbelin::desktop::panic {

// Installs the hook for the rest of the process, in front of the terminate handler installed now
// (which still runs afterwards).
void install();

// Reports a failure as the hook does: the error record when logging is enabled (written to disk
// before this returns), then the line "panic: {description}" on standard error.
void report(std::string_view description);

// "{message}, in thread '{name}'" for the calling thread; the main thread is "main".
std::string describe(std::string_view message);

// The message of the exception being handled, or a sentence saying there is none.
std::string current_exception_message();

}  // namespace quorbelin::desktop::panic
