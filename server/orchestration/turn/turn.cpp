#include "orchestration/turn/turn.h"

namespace quorbelin::orchestration {

provider::spec::TurnSpec Turn::spec() const {
  using provider::spec::view;
  return provider::spec::TurnSpec{
      .session = view(session_id),
      .model = view(model),
      .vision_model = view(vision_model),
      .effort = view(effort),
      .instructions = view(instructions),
      .skills_folder = view(skills_dir),
      .root = root,
      .thread_id = thread_id,
      .prompt = prompt,
      .attachments = attachments,
      .images = images,
      .guarded = guarded,
      .agents = agents,
      .hooks = hooks,
      .compaction_window = compact_window,
      .access_mode = access_mode,
      .plan_mode = plan_mode,
      .opencode_major = opencode_major,
  };
}

}  // namespace quorbelin::orchestration
