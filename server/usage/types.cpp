#include "usage/types.h"

#include "base/record.h"

namespace quorbelin::json {
using usage::types::UsageWindow;
template <>
struct RecordInfo<UsageWindow> {
  static constexpr std::string_view name = "UsageWindow";
  static constexpr auto fields = std::make_tuple(required("label", &UsageWindow::label),
                                                 required("usedPercent", &UsageWindow::used_percent),
                                                 field("resetsAt", &UsageWindow::resets_at));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::usage::types::UsageWindow);
