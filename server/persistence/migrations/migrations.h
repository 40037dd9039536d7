// The schema's history: the built-in migrations, applied in order by the runner (runner.h).
//
// Their ids, names and order are part of the file format: every database records the migrations
// it has taken, and a database whose record differs from this list is refused. Only ever append.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quorbelin::persistence::migrations {

struct Migration {
  uint32_t id;            // its place in MIGRATIONS plus one
  std::string_view name;  // lower snake case, unique
  std::string_view sql;   // one or more statements, run as one batch
};

extern const std::array<Migration, 27> MIGRATIONS;

}  // namespace quorbelin::persistence::migrations
