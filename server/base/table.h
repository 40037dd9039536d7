// A list of records written as one table, for the long lists the interface reads at once (the
// thread list of a big workspace): the keys once, and each record a row of its values.
//
//   {"columns": ["id", "title", "agent", "messages", ...],      every key, in declaration order
//    "same":    {"agent": "claude"},                             a key with one value in every row
//    "shared":  {"projectId": ["…", "…"]},                       a key whose rows hold an index into
//                                                                this list of its values
//    "skipped": ["checks"],                                      a key whose null cell means the
//                                                                record leaves the key out
//    "nested":  {"messages": {...}},                             a list of records: its own table, each
//                                                                row's cell the array of its rows
//    "rows":    [["…", "Fix the parser", [["…", 1700000000000]]], ...]}
//
// A row holds the cells of the keys that are neither in "same" nor left out everywhere, in the
// order of "columns". A key whose record leaves it out in every row is in no part at all. Reading
// it back gives the records exactly as their own written form gives them (apps/web ipc/table.ts).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "base/record.h"

namespace quorbelin::json {

std::string write_table(const TableColumns& columns);

// The records a table stands for, each as its own written form gives it: the reading the interface
// does, for checking a table against the records.
Json read_table(const Json& table);

// The TypeScript type of such a table of T, declared once as `RecordTable<Row>`.
std::string describe_table(TypeScript& ts, const std::string& row);

template <class T>
std::string table_text(const std::vector<T>& rows) {
  std::vector<const T*> pointers;
  pointers.reserve(rows.size());
  for (const auto& row : rows) pointers.push_back(&row);
  TableColumns columns;
  // Only a record with a plain list of fields has a table form; asking for another is a mistake
  // of the caller's.
  if (!table_columns<T>(columns, pointers.data(), pointers.size()))
    throw std::logic_error("a record without a plain list of fields has no table form");
  return write_table(columns);
}

template <class T>
std::string describe_table(TypeScript& ts) {
  return describe_table(ts, describe<T>(ts));
}

}  // namespace quorbelin::json
