// The background shell jobs of every turn, by job id.
//
// STAND-IN, to be replaced by the background jobs tool: no job can be started yet, so the registry
// is empty and stopping every job has nothing to do.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quorbelin {
class Server;
}

namespace quorbelin::orchestration::tasks::jobs {

class Jobs {
 public:
  // Stops every job and publishes their ends (at application exit).
  void stop_all(Server&) {}
};

// Who started a call of the jobs tool.
struct Origin {
  std::string thread_id;
  std::string message_id;  // the reply the call belongs to
  std::string call_id;     // the tool call's id when it is text, else empty
  std::string root;        // the project folder, where commands run
};

// One call of the built-in agent's tools "bash", "job_output", "job_list" and "job_kill": the
// result text, or an error text. STAND-IN: the tools are not available yet.
inline Result<std::string> call(const std::shared_ptr<Server>&, const Origin&, std::string_view tool, const Json&,
                                const std::function<bool()>&) {
  return fail("The tool " + std::string(tool) + " is not available yet");
}

}  // namespace quorbelin::orchestration::tasks::jobs
