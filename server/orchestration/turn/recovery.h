// Repairs, at start-up, what the last exit left half-way: goals that had ended but were still
// shown, goals the person dismissed, and project checks that were running. Opening the store has
// already ended the replies left streaming (as cut short by the exit) and paused the goals left
// active. Nothing is sent to the interface: it reads the repaired threads when it loads them.
#pragma once

#include "base/result.h"

namespace quorbelin::persistence {
class Store;
}

namespace quorbelin::orchestration::turn::recovery {

// The note a check run that was cut short by the exit is left with.
inline constexpr std::string_view kChecksNote = "Quorbelin closed while the checks were running.";

// Nothing on success, else the store's sentence of the first write that failed (threads repaired
// before it stay repaired). A thread with nothing to repair is not written.
Status recover(persistence::Store& store);

}  // namespace quorbelin::orchestration::turn::recovery
