/*
 * Maps the slash command record to JSON: reading fails without "name", while "description" may be
 * missing and is then written as null.
 */
#include "provider/types.h"

#include "base/record.h"

namespace quorbelin::json {
using provider::types::ProviderSlashCommand;
template <>
struct RecordInfo<ProviderSlashCommand> {
  static constexpr std::string_view name = "ProviderSlashCommand";
  static constexpr auto fields = std::make_tuple(required("name", &ProviderSlashCommand::name),
                                                 field("description", &ProviderSlashCommand::description));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::provider::types::ProviderSlashCommand);
