#include "orchestration/output/ingest/approvals.h"

#include <nlohmann/json.hpp>

#include "base/uuid.h"

namespace quorbelin::orchestration::output::ingest::approvals {

std::optional<Parsed> screen(const Turn&, Parsed item) {
  if (auto* unasked = std::get_if<Parsed::UnaskedApproval>(&item.value))
    return Parsed{Parsed::ApprovalRequest{std::move(unasked->title), std::move(unasked->detail), {},
                                          std::move(unasked->target), std::move(unasked->reply_context)}};
  return item;
}

void request_approval(const Turn& turn, stream::StreamBuffers& buffers, Parsed::ApprovalRequest request) {
  threads::messages::Approval approval{.id = uuid::v4(), .title = std::move(request.title),
                                       .detail = std::move(request.detail), .questions = std::move(request.questions)};
  if (request.target) approval.kind = request.target->kind;
  turn.save_thinking(buffers);
  turn.save_only_text(buffers);
  turn.approvals->with([&](auto& pending) {
    pending.insert_or_assign(approval.id, PendingApproval{turn.message_id, turn.root, std::move(request.target),
                                                          std::move(request.reply_context)});
  });
  turn.publish(events::ApprovalRequested{turn.message_id, std::move(approval)});
}

void call_tool(const Turn& turn, const Json& request_id, const std::string& server, const std::string&,
               const Json&) {
  // The bridge's reply line: {"type":"reply","id",...} with the error text in place of an output.
  Json line;
  line["error"] = "The tools of \"" + server + "\" cannot be called from this build";
  line["id"] = request_id;
  line["type"] = "reply";
  turn::process::write_line(*turn.input, json::write(line));
}

}  // namespace quorbelin::orchestration::output::ingest::approvals
