// Where the host services report what they log (a warning that a login shell did not answer, a
// damaged JSON file set aside, scopes turned off).
//
// The host layer sits below the logging subsystem, so it logs through one process-wide sink that
// the application points at its log facade at start-up. Until then lines go to standard error as
// "[warning] quorbelin_server::system::fs: text". Targets are the module paths the log lines have
// always carried (`quorbelin_server::system::environment`, ...).
#pragma once

#include <string_view>

namespace quorbelin::system::log {

enum class Level { Error = 1, Warning = 2, Info = 3, Debug = 4, Trace = 5 };

using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Replaces the sink for the whole process; nullptr restores the standard-error sink.
void set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);

inline void warning(std::string_view target, std::string_view message) {
  write(Level::Warning, target, message);
}
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

}  // namespace quorbelin::system::log
