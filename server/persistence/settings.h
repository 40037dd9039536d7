// The settings row and the project rows.
//
// The settings record is one JSON text in the single row of `settings`; its projects are kept
// apart, one row of `projects` each, in list order. Loading repairs what older records lack;
// saving writes the record without its projects and rewrites the project rows.
#pragma once

#include "persistence/database.h"
#include "settings/settings.h"

namespace quorbelin::persistence::settings {

using Settings = ::quorbelin::settings::Settings;

// The stored record, or the default one when there is none or its text does not read (the text is
// then kept under the app state key "unreadable_settings" and a warning is logged). Either way the
// older imports switch is honoured, the built-in permission rules are added once, the Claude Code
// compact window gets its one-time default, and the projects come from their table. Nothing is
// written back except the unreadable text.
DbResult<Settings> load_settings(Connection& conn);

// Writes the record (with an empty project list) and its projects, inside the caller's transaction;
// begins and commits nothing itself.
DbStatus save_settings(Connection& conn, const Settings& settings);

}  // namespace quorbelin::persistence::settings
