#include <nlohmann/json.hpp>

#include "provider/codex/input.h"
#include "provider/members.h"

namespace quorbelin::provider::codex::input {

std::string approval_reply(const Json& request, bool allowed, const threads::messages::Answers& answers) {
  const Json& id = members::member(request, "id");
  Json result = Json::object();
  if (members::is_true(request, "question")) {
    // A dismissed question is answered with no answers at all, whatever was chosen before.
    Json chosen = Json::object();
    if (allowed)
      for (const auto& [question, labels] : answers) chosen[question] = {{"answers", labels}};
    result["answers"] = std::move(chosen);
  } else {
    result["decision"] = allowed ? "accept" : "decline";
  }
  return members::write_sorted(Json{{"id", id}, {"result", std::move(result)}});
}

}  // namespace quorbelin::provider::codex::input
