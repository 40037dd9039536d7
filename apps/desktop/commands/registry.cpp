/*
 * Fills one command table with the commands of all the groups by calling their register functions
 * in turn, each with the same services and table; a group left out of this list would leave its
 * names unknown to the router.
 */
#include "commands/registry.h"

namespace quorbelin::desktop::commands {

void register_all(shell::Services& services, shell::CommandTable& table) {
  register_agents(services, table);
  register_app(services, table);
  register_approvals(services, table);
  register_attachments(services, table);
  register_computer(services, table);
  register_files(services, table);
  register_git(services, table);
  register_imports(services, table);
  register_logs(services, table);
  register_projects(services, table);
  register_plugins(services, table);
  register_scheduled(services, table);
  register_settings(services, table);
  register_terminal(services, table);
  register_skills(services, table);
  register_threads(services, table);
  register_turns(services, table);
}

}  // namespace quorbelin::desktop::commands
