#include "plugins/turn_hooks.h"

namespace quorbelin::plugins::turn_hooks {

// UNFINISHED: no plug-in is installed yet, so there is nothing to run and nothing fails.
std::vector<std::string> run_hooks(const settings::Settings&, const TurnContext&) { return {}; }

}  // namespace quorbelin::plugins::turn_hooks
