// Prepared statements kept for the life of one connection, so that the store's frequent writes
// (a text delta of a running reply is one thread row and one message) do not compile their SQL
// again on every call.
//
// `use` hands out a statement ready to bind, and resets it when the handle goes out of scope, so a
// read that stops early never keeps the database's snapshot open.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <memory>
#include <unordered_map>

#include "persistence/database.h"

namespace quorbelin::persistence {

class Statements {
 public:
  class Use {
   public:
    explicit Use(SQLite::Statement& stmt) : stmt_(stmt) {}
    ~Use() { stmt_.tryReset(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    SQLite::Statement& operator*() const { return stmt_; }
    SQLite::Statement* operator->() const { return &stmt_; }

   private:
    SQLite::Statement& stmt_;
  };

  explicit Statements(Connection& db) : db_(db) {}
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  Connection& db() { return db_; }

  // The statement of `sql`, prepared on first use. `sql` is a string literal: its address is the key.
  Use use(const char* sql) {
    auto& slot = cache_[sql];
    if (!slot) slot = std::make_unique<SQLite::Statement>(db_, sql);
    slot->tryReset();
    return Use(*slot);
  }

  // Lets go of every prepared statement (they hold the schema they were prepared against).
  void clear() { cache_.clear(); }

 private:
  Connection& db_;
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> cache_;
};

}  // namespace quorbelin::persistence
