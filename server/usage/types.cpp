/*
 * Maps the two usage records to their JSON keys through tables of member pointers, from which the
 * record macros at the end build the conversions.
 */
#include "usage/types.h"

#include "base/record.h"

namespace quorbelin::json {
using usage::types::ProviderUsage;
using usage::types::UsageWindow;
template <>
struct RecordInfo<UsageWindow> {
  static constexpr std::string_view name = "UsageWindow";
  // A `required` key must be present when reading, while a `field` may be left out: a window
  // without "resetsAt" reads as one whose reset is unknown.
  static constexpr auto fields = std::make_tuple(required("label", &UsageWindow::label),
                                                 required("usedPercent", &UsageWindow::used_percent),
                                                 field("resetsAt", &UsageWindow::resets_at));
};
template <>
struct RecordInfo<ProviderUsage> {
  static constexpr std::string_view name = "ProviderUsage";
  static constexpr auto fields = std::make_tuple(
      required("kind", &ProviderUsage::kind), field("plan", &ProviderUsage::plan),
      field("windows", &ProviderUsage::windows), field("error", &ProviderUsage::error),
      field("updatedAt", &ProviderUsage::updated_at), field("retryAt", &ProviderUsage::retry_at));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::usage::types::UsageWindow);
QUORBELIN_RECORD_DEF(quorbelin::usage::types::ProviderUsage);
