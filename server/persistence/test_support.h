// Helpers for the persistence tests: the host layer's temporary folders and small SQL conveniences.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "logging/core/log.h"
#include "persistence/database.h"
#include "system/test_support.h"
#include "threads/messages.h"

namespace quorbelin::persistence::testing {

using system::testing::mode_of;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;

// A plain message with a fixed creation time, as the store's tests build threads from.
inline ::quorbelin::threads::messages::Message msg(std::string id, std::string text = "hello") {
  ::quorbelin::threads::messages::Message m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.created_at = 1700000000000;
  return m;
}

// Collects the lines sent to the logging facade at one level, as "target: text", while installed.
class LogLines : public logging::LogSink {
 public:
  explicit LogLines(logging::LogLevel level) : level_(level) {}
  void write(logging::LogLevel level, std::string_view target, std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (level == level_) lines_.push_back(std::string(target) + ": " + std::string(text));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  logging::LogLevel level_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Collects the warnings sent to the logging facade while it is installed.
class Warnings : public LogLines {
 public:
  Warnings() : LogLines(logging::LogLevel::Warning) {}
};

// The database of `folder`, opened as the store opens it; a failure fails the test with its text.
inline Connection opened(const std::filesystem::path& folder) {
  auto conn = open(folder);
  if (!conn) throw std::runtime_error(conn.error());
  return std::move(*conn);
}

// A plain connection for building fixtures and looking at the result, as another program would.
inline SQLite::Database raw(const std::filesystem::path& file) {
  return SQLite::Database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
}

inline int64_t scalar(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement s(db, sql);
  if (!s.executeStep()) return -1;
  return s.getColumn(0).getInt64();
}

// Each row of the query as its columns' texts joined by "|" (NULL as "NULL").
inline std::vector<std::string> rows(SQLite::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  SQLite::Statement s(db, sql);
  while (s.executeStep()) {
    std::string line;
    for (int i = 0; i < s.getColumnCount(); ++i) {
      if (i) line += "|";
      line += s.getColumn(i).isNull() ? std::string("NULL") : s.getColumn(i).getString();
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace quorbelin::persistence::testing
