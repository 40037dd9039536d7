// The level of a log and of a record.
//
// A level is one byte whose value is its ordinal: 0 lets nothing through, 5 everything. The same
// numbers are the level byte of every log and the logging facade's maximum level, so a LogLevel is
// handed to a log unchanged (`level_byte`).
#pragma once

#include <cstdint>

#include "base/codec.h"

namespace quorbelin::logging {

enum class LogLevel : uint8_t { Off, Error, Warning, Info, Debug, Trace };

constexpr uint8_t level_byte(LogLevel level) {
  return static_cast<uint8_t>(level);
}

}  // namespace quorbelin::logging

namespace quorbelin::json {
template <>
struct EnumInfo<logging::LogLevel> {
  using L = logging::LogLevel;
  static constexpr std::array<EnumName<L>, 6> names{{{L::Off, "off", "Off"},
                                                     {L::Error, "error", "Error"},
                                                     {L::Warning, "warning", "Warning"},
                                                     {L::Info, "info", "Info"},
                                                     {L::Debug, "debug", "Debug"},
                                                     {L::Trace, "trace", "Trace"}}};
};
}  // namespace quorbelin::json
