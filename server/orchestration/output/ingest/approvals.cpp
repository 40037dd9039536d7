/*
 * Settles what an agent asks for in its own output: permission requests, questions and tool calls.
 * The reader passes each parsed item through screen, which answers an unasked request on the spot
 * or turns it into an ordinary one for request_approval. That tries the one-shot grant, then the
 * rules, and otherwise parks the request in the turn's pending approvals. Answers given here go to
 * the turn's input with the context or id the request came with. Tool calls run on detached
 * threads, so their replies can arrive in another order than the calls.
 */
#include "orchestration/output/ingest/approvals.h"

#include <nlohmann/json.hpp>

#include <system_error>
#include <thread>

#include "base/uuid.h"
#include "logging/core/log.h"
#include "orchestration/approvals/answer.h"
#include "orchestration/engine_context.h"
#include "orchestration/runner.h"
#include "orchestration/tasks/jobs.h"
#include "provider/api/turn.h"
#include "provider/mcp/pool.h"
#include "provider/mcp/relay.h"
#include "provider/turn.h"

namespace quorbelin::orchestration::output::ingest::approvals {

namespace {

constexpr std::string_view kTarget = "quorbelin_server::orchestration::output::ingest::approvals";
namespace answer = orchestration::approvals::answer;

// Writes the agent's own answer line; a kind that cannot be answered yet gets none.
void reply(const Turn& turn, const Json& context, bool allowed) {
  if (auto line = provider::turn::approval_reply(turn.kind, turn.opencode_major, context, allowed, {}))
    turn::process::write_line(*turn.input, *line);
}

// Matches whole names only, so "bashful" is not a jobs tool and goes to the application's own tool
// handler.
bool is_jobs_tool(std::string_view tool) {
  return tool == "bash" || tool == "job_output" || tool == "job_list" || tool == "job_kill";
}

}  // namespace

std::optional<Parsed> screen(const Turn& turn, Parsed item) {
  auto* unasked = std::get_if<Parsed::UnaskedApproval>(&item.value);
  if (!unasked) return item;
  // Under full access an ask rule lets the request pass, so "deploy now" with an ask rule on
  // "deploy" is answered here instead of becoming a request.
  bool ask = turn.access_mode != threads::types::AccessMode::FullAccess;
  auto said = answer::unasked(*turn.engine, turn.thread_id, turn.root, unasked->target, ask);
  if (std::holds_alternative<answer::Unasked::Pass>(said.value)) {
    reply(turn, unasked->reply_context, true);
    return std::nullopt;
  }
  // The questions stay empty. The target and reply context move along unchanged, since
  // request_approval needs the first to consult grants and rules and the second to answer.
  return Parsed{Parsed::ApprovalRequest{std::move(unasked->title), std::move(unasked->detail), {},
                                        std::move(unasked->target), std::move(unasked->reply_context)}};
}

void request_approval(const Turn& turn, stream::StreamBuffers& buffers, Parsed::ApprovalRequest request) {
  threads::messages::Approval approval{.id = uuid::v4(), .title = std::move(request.title),
                                       .detail = std::move(request.detail), .questions = std::move(request.questions)};
  // A request without a target, such as a question, skips grants and rules altogether and goes
  // straight to the pending approvals.
  if (request.target) {
    approval.kind = request.target->kind;
    approval.suggestions = permissions::decide::suggest(*request.target, turn.root);
    // A request that names nothing it would touch is asked about: no grant or allow rule can tell
    // what it covers, though a deny rule may still refuse it.
    bool named = !request.target->resources.empty();
    // A call the person allowed on the permission-hook road is not asked about a second time.
    if (named && turn.engine->runner.take_grant(turn.thread_id, *request.target, turn.root)) {
      reply(turn, request.reply_context, true);
      return;
    }
    auto decided = answer::decide(*turn.engine, turn.thread_id, turn.root, *request.target);
    // A denial counts even when the target has no resources, an allowance only when it has some.
    // With an Edit target that lists no files, an allowing default falls through to the person,
    // while a denying default is answered at once.
    if (decided && (named || !decided->second)) {
      reply(turn, request.reply_context, decided->second);
      approval.status = decided->second ? threads::messages::ApprovalStatus::Allowed
                                        : threads::messages::ApprovalStatus::Denied;
      approval.rule = std::move(decided->first);
      approval.auto_ = true;
      turn.save_thinking(buffers);
      turn.save_only_text(buffers);
      turn.publish(events::ApprovalRequested{turn.message_id, std::move(approval)});
      return;
    }
  }
  // The entry is stored before the card is published, so whoever reacts to the card finds the
  // approval it names. The published approval keeps its own copy of the id because the key is
  // copied, not moved.
  turn.approvals->with([&](auto& pending) {
    pending.insert_or_assign(approval.id, PendingApproval{turn.message_id, turn.root, std::move(request.target),
                                                          std::move(request.reply_context)});
  });
  // The text so far comes before the card, as the agent wrote them.
  turn.save_thinking(buffers);
  turn.save_only_text(buffers);
  turn.publish(events::ApprovalRequested{turn.message_id, std::move(approval)});
}

void call_tool(const Turn& turn, const Json& request_id, const std::string& server, const std::string& tool,
               const Json& arguments) {
  // The thread below can outlive this call and the caller's references, so it gets copies and
  // shared handles, not the turn itself.
  auto input = turn.input;
  auto stop_requested = turn.stop_requested;
  auto ended = turn.ended;
  std::string thread_id = turn.thread_id;
  std::optional<tasks::jobs::Origin> origin;
  std::shared_ptr<EngineContext> engine;
  if (turn.kind == AgentKind::Api && server == "quorbelin" && is_jobs_tool(tool)) {
    // Only a string id is carried into the origin: "c2" stays "c2", while a numeric id such as 1
    // gives an empty string. The reply line still uses the untouched request id.
    origin = tasks::jobs::Origin{turn.thread_id, turn.message_id,
                                 request_id.is_string() ? request_id.get<std::string>() : std::string(), turn.root};
    engine = turn.engine;
  }
  auto work = [input, stop_requested, ended, thread_id = std::move(thread_id), origin = std::move(origin),
               engine = std::move(engine), server, tool, arguments, request_id] {
    std::function<bool()> stopped = [stop_requested, ended] { return stop_requested->load() || ended->load(); };
    // This failure remains the answer when no tool handler is registered; the other two branches
    // overwrite it.
    Result<std::string> result = fail(std::string("Quorbelin is still starting"));
    if (origin) {
      result = tasks::jobs::call(engine, *origin, tool, arguments, stopped);
    } else if (server == "quorbelin") {
      if (const auto* handler = provider::mcp::relay::tool_handler()) result = (*handler)(thread_id, tool, arguments, stopped);
    } else {
      result = provider::mcp::pool::call(server, tool, arguments, stopped);
    }
    turn::process::write_line(*input, provider::api::turn::mcp_reply(request_id, result));
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    // Without a thread the call cannot run; the agent still gets its one answer.
    log_warning(kTarget, "could not start a thread for a tool call: {}", e.what());
    // The local input handle is still valid here, because the lambda captured a copy of it and
    // only the thread id, origin and engine were moved away.
    turn::process::write_line(*input, provider::api::turn::mcp_reply(request_id, fail(std::string(e.what()))));
  }
}

}  // namespace quorbelin::orchestration::output::ingest::approvals
