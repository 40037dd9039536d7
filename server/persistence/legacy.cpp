#include "persistence/legacy.h"

namespace quorbelin::persistence::legacy {
Result<Imported> import_legacy_json(Connection&, const std::filesystem::path&) { return Imported{}; }
void retire(const Imported&) {}
}  // namespace quorbelin::persistence::legacy
