// The status of a one-time secret request and the secret part of an approval record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/codec.h"

namespace quorbelin::secrets {

// Pending is what a new Secret starts with; of the five, only Saved lets tool_result hand over a
// file path.
enum class SecretStatus : uint8_t { Pending, Saved, Declined, Cancelled, TimedOut };

// The typed value has no field here, so the JSON record carries just the hint and the status.
struct Secret {
  std::optional<std::string> placeholder;
  SecretStatus status = SecretStatus::Pending;
  bool operator==(const Secret&) const = default;
};

}  // namespace quorbelin::secrets

namespace quorbelin::json {
// The first text is the JSON spelling and is matched exactly: "timedOut" is read, "TimedOut" is
// refused.
template <>
struct EnumInfo<secrets::SecretStatus> {
  using S = secrets::SecretStatus;
  static constexpr std::array<EnumName<S>, 5> names{{{S::Pending, "pending", "Pending"},
                                                     {S::Saved, "saved", "Saved"},
                                                     {S::Declined, "declined", "Declined"},
                                                     {S::Cancelled, "cancelled", "Cancelled"},
                                                     {S::TimedOut, "timedOut", "TimedOut"}}};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::secrets::Secret);
