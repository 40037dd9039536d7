// For tests: the checksRecorded events an engine sends to the interface, collected as they come
// from the check runs' threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <variant>
#include <vector>

#include "orchestration/output/events/events.h"

namespace quorbelin::checks::testing {

using orchestration::output::events::AgentEventEnvelope;
using orchestration::output::events::ChecksRecorded;

struct RecordedChecks {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ChecksRecorded> list;

  // The engine's event callback hands every event here; only checksRecorded are kept.
  void add(const AgentEventEnvelope& e) {
    if (auto* r = std::get_if<ChecksRecorded>(&e.event)) {
      std::lock_guard lock(mutex);
      list.push_back(*r);
      changed.notify_all();
    }
  }
  // The records so far, once there are `n` of them or a minute has passed.
  std::vector<ChecksRecorded> wait(size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return list.size() >= n; });
    return list;
  }
};

}  // namespace quorbelin::checks::testing
