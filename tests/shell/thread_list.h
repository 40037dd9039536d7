// The thread list as the page reads it: the window answers "list_threads" as one table of the
// threads (base/table.h); this gives the threads themselves, in a {"ok": …} or {"err": …} answer.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/table.h"

namespace quorbelin::testing {

inline nlohmann::json listed_threads(const nlohmann::json& answer) {
  if (!answer.contains("ok") || !answer["ok"].is_object()) return answer;
  Json records = json::read_table(Json::parse(answer["ok"].dump()));
  return {{"ok", nlohmann::json::parse(records.dump())}};
}

}  // namespace quorbelin::testing
