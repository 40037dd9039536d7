// The round trip every record reader's fuzz target checks: whatever a reader accepts writes a text
// that reads back to an equal record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"
#include "fault.h"

template <class T>
struct RoundTrip {
  T first;              // read from the input
  std::string written;  // what `first` writes
  T again;              // read from `written`, equal to `first`
};

// The round trip of `text`, once the written text has read back to an equal record; nothing when
// the reader refuses `text`.
template <class T>
std::optional<RoundTrip<T>> read_write_read(std::string_view text) {
  auto first = quorbelin::json::from_text<T>(text);
  if (!first) return std::nullopt;
  std::string written = quorbelin::json::to_text(*first);
  auto again = quorbelin::json::from_text<T>(written);
  if (!again) fault("written text does not read back", again.error());
  if (!(*again == *first)) fault("read back differs", written);
  return RoundTrip<T>{std::move(*first), std::move(written), std::move(*again)};
}
