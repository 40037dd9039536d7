/*
 * Defines how a secret's state maps to a JSON record: an absent placeholder leaves its key out,
 * the status is required.
 */
#include "secrets/types.h"

#include "base/record.h"

namespace quorbelin::json {
using secrets::Secret;
template <>
struct RecordInfo<Secret> {
  static constexpr std::string_view name = "Secret";
  static constexpr auto fields =
      std::make_tuple(skip_none("placeholder", &Secret::placeholder), required("status", &Secret::status));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::secrets::Secret);
