#include "orchestration/recovery.h"

namespace quorbelin::orchestration::recovery {

Status recover(persistence::Store&) { return {}; }

}  // namespace quorbelin::orchestration::recovery
