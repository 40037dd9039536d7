// The "logging" section of the settings: the level of each log of a launch. The levels themselves
// belong to the logging code (logging/core/level.h); kept apart from the rest of the settings so that
// the code that applies them can include it cheaply.
#pragma once

#include <cstdint>

#include "base/codec.h"
#include "logging/core/level.h"
#include "settings/enum_form.h"

namespace quorbelin::settings {

using logging::LogLevel;
using logging::level_byte;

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
QUORBELIN_SETTINGS_ENUM_READER(logging::LogLevel);
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::settings::LoggingSettings);
