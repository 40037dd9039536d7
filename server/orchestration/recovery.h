// Repairs, at start-up, the turns, checks and goals that the last exit interrupted.
//
// STAND-IN, to be replaced by the turn runner subsystem. The store already marks replies left
// streaming as cancelled and pauses goals left active when it opens; the rest of the repair
// (dismissing blocked and complete goals, ending checks left running) comes with the runner.
#pragma once

#include "base/result.h"

namespace quorbelin::persistence {
class Store;
}

namespace quorbelin::orchestration::recovery {

// Nothing on success, else the store's sentence of the first write that failed.
Status recover(persistence::Store& store);

}  // namespace quorbelin::orchestration::recovery
