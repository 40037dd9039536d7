// T3 Code's threads, from its SQLite state database. T3 Code hands its threads to Codex or Claude
// Code, so each thread is imported under that program and its own session id, and the thread made
// from it resumes that session.
#pragma once

#include <filesystem>
#include <vector>

#include "import/sessions.h"

namespace quorbelin::import::t3 {

// Every thread that can be continued, in row order. Never fails: a database error empties the
// list (logged).
std::vector<sessions::Session> sessions();
// The same on a database file at `path`.
std::vector<sessions::Session> sessions_in(const std::filesystem::path& path);

}  // namespace quorbelin::import::t3
