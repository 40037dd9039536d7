#include "agents/agent.h"

#include "base/record.h"

namespace quorbelin::json {
using agents::Agent;
template <>
struct RecordInfo<Agent> {
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields = std::make_tuple(
      required("name", &Agent::name), field("title", &Agent::title), field("description", &Agent::description),
      field("model", &Agent::model), required("primary", &Agent::primary), required("path", &Agent::path));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::agents::Agent);
