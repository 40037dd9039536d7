// Log levels and the "logging" section of the settings.
//
// A level is one byte whose value is its ordinal: 0 lets nothing through, 5 everything. The same
// numbers are the level byte of every log and the logging facade's maximum level, so a LogLevel is
// handed to a log unchanged (`level_byte`). Kept apart from the rest of the settings so that the
// logging code can include it cheaply.
#pragma once

#include <cstdint>

#include "base/codec.h"
#include "settings/enum_form.h"

namespace quorbelin::settings {

enum class LogLevel : uint8_t { Off, Error, Warning, Info, Debug, Trace };

constexpr uint8_t level_byte(LogLevel level) {
  return static_cast<uint8_t>(level);
}

// The level of each log of a launch, under the settings key "logging".
struct LoggingSettings {
  LogLevel app = LogLevel::Info;       // "main.log" and the logging facade's maximum level
  LogLevel window = LogLevel::Info;    // "window.log": lines the web interface sends
  LogLevel agents = LogLevel::Info;    // "agents.log" and the per-agent logs
  LogLevel imports = LogLevel::Info;   // "imports.log"
  LogLevel threads = LogLevel::Debug;  // the chat logs
  bool thread_menu = true;             // read only by the interface
  bool operator==(const LoggingSettings&) const = default;
};

}  // namespace quorbelin::settings

namespace quorbelin::json {
template <>
struct EnumInfo<settings::LogLevel> {
  using L = settings::LogLevel;
  static constexpr std::array<EnumName<L>, 6> names{{{L::Off, "off", "Off"},
                                                     {L::Error, "error", "Error"},
                                                     {L::Warning, "warning", "Warning"},
                                                     {L::Info, "info", "Info"},
                                                     {L::Debug, "debug", "Debug"},
                                                     {L::Trace, "trace", "Trace"}}};
};
QUORBELIN_SETTINGS_ENUM_READER(settings::LogLevel);
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::settings::LoggingSettings);
