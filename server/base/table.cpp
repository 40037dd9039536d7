/*
 * Turns a list of records, given column by column, into one compact JSON table, and reads such a
 * table back. Writing has two passes: a plan picks a form for each column, then the layout and the
 * rows are both written from that plan, so they agree on which columns have cells. Nested lists go
 * through the same steps recursively, with their rows inside the parent's cells. Reading needs
 * only the JSON, and takes cells in column order.
 */
#include "base/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace quorbelin::json {

namespace {

// How a column reaches the page.
enum class Kind { LeftOut, Same, Shared, Cells, Nested };

// The decisions for one table, with one entry per column in each vector. It holds a pointer and
// string views into the TableColumns it was made from, so those must outlive it and stay
// unchanged.
struct Plan {
  const TableColumns* table = nullptr;
  std::vector<Kind> kinds;
  // Shared: the distinct values, and each row's index into them.
  std::vector<std::vector<std::string_view>> values;
  // Filled for Cells and Same columns too, since the choice is made only after all cells are seen;
  // only Shared columns have it written out.
  std::vector<std::vector<uint32_t>> index;
  // Nested: the plan of the inner table, and where each row's items begin in it.
  std::vector<std::unique_ptr<Plan>> nested;
  std::vector<std::vector<size_t>> starts;
};

// The length of n in decimal, used to price an index: 0 to 9 cost one byte, 10 costs two.
size_t digits(size_t n) {
  size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

std::unique_ptr<Plan> plan_of(const TableColumns& t) {
  auto plan = std::make_unique<Plan>();
  plan->table = &t;
  size_t n = t.columns.size();
  plan->kinds.resize(n, Kind::Cells);
  plan->values.resize(n);
  plan->index.resize(n);
  plan->nested.resize(n);
  plan->starts.resize(n);
  for (size_t c = 0; c < n; ++c) {
    const TableColumn& col = t.columns[c];
    Kind& kind = plan->kinds[c];
    if (col.nested) {
      size_t total = 0;
      auto& starts = plan->starts[c];
      starts.reserve(t.rows);
      // The items of all rows lie end to end in the inner table, so a running sum finds them:
      // counts 2, 0, 3 give starts 0, 2, 2 and a total of 5.
      for (size_t count : col.counts) starts.push_back(total), total += count;
      if (total == 0) {
        // Every list empty: "[]" once, or nothing when the record leaves an empty list out.
        kind = col.may_leave_out ? Kind::LeftOut : Kind::Same;
      } else {
        kind = Kind::Nested;
        // Set for Nested columns alone; for the others the pointer stays null.
        plan->nested[c] = plan_of(*col.nested);
      }
      continue;
    }
    // With no rows there is no first value to write under "same".
    if (t.rows == 0) {
      kind = Kind::LeftOut;
      continue;
    }
    // The distinct values in order of first appearance; a table of them is kept when it and the
    // indexes together are shorter than the cells themselves.
    std::unordered_map<std::string_view, uint32_t> seen;
    auto& values = plan->values[c];
    auto& index = plan->index[c];
    index.reserve(t.rows);
    // Both sums are in bytes of JSON text, the extra one being a comma. Cells "alpha" three times
    // and "beta" once give raw 27 and indexed 8 + 7 + 4 = 19, so the column is shared. One of each
    // gives 13 against 17, so the cells stay.
    size_t raw = 0, indexed = 0;
    for (const auto& cell : col.cells) {
      auto [at, fresh] = seen.try_emplace(cell, static_cast<uint32_t>(values.size()));
      if (fresh) values.push_back(cell), indexed += cell.size() + 1;
      index.push_back(at->second);
      raw += cell.size();
      indexed += digits(at->second);
    }
    // The comparison is with JSON text, so a string cell "null", which carries its quotes, does
    // not match. A null in a column that is always written is kept as a "same" value.
    if (values.size() == 1) kind = col.may_leave_out && values[0] == "null" ? Kind::LeftOut : Kind::Same;
    else if (indexed < raw) kind = Kind::Shared;
    else kind = Kind::Cells;
  }
  return plan;
}

// Writes everything but the rows. Values are already JSON text and are copied as they are; only
// keys need escaping. The object must end in its closing brace, which write_table removes.
void write_layout(std::string& out, const Plan& plan) {
  const TableColumns& t = *plan.table;
  auto keys = [&](std::string_view name, auto wanted, auto write_one) {
    out += fmt::format(R"("{}":{{)", name);
    bool first = true;
    for (size_t c = 0; c < t.columns.size(); ++c) {
      if (!wanted(c)) continue;
      if (!first) out.push_back(',');
      first = false;
      write_json_string(out, t.columns[c].key);
      out.push_back(':');
      write_one(c);
    }
    out.push_back('}');
  };
  out += R"({"columns":[)";
  bool first = true;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    if (plan.kinds[c] == Kind::LeftOut) continue;
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, t.columns[c].key);
  }
  out += "],";
  // A nested column that is Same has no entry in values, so its empty list is written out here.
  keys("same", [&](size_t c) { return plan.kinds[c] == Kind::Same; },
       [&](size_t c) { out += t.columns[c].nested ? std::string_view("[]") : std::string_view(plan.values[c][0]); });
  out.push_back(',');
  keys("shared", [&](size_t c) { return plan.kinds[c] == Kind::Shared; },
       [&](size_t c) {
         out.push_back('[');
         for (size_t v = 0; v < plan.values[c].size(); ++v) {
           if (v > 0) out.push_back(',');
           out += plan.values[c][v];
         }
         out.push_back(']');
       });
  out += R"(,"skipped":[)";
  first = true;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    Kind k = plan.kinds[c];
    // Only columns with cells in the rows matter here: a null can mean "left out" nowhere else.
    if (!t.columns[c].may_leave_out || k == Kind::LeftOut || k == Kind::Same) continue;
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, t.columns[c].key);
  }
  out += "],";
  keys("nested", [&](size_t c) { return plan.kinds[c] == Kind::Nested; },
       [&](size_t c) { write_layout(out, *plan.nested[c]); });
  out.push_back('}');
}

// For a nested table, row counts through the items of all parent rows together, not within one
// parent.
void write_row(std::string& out, const Plan& plan, size_t row) {
  const TableColumns& t = *plan.table;
  out.push_back('[');
  bool first = true;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    Kind k = plan.kinds[c];
    // These kinds take no cell. read_row relies on the same rule, so a change here must be made
    // there too.
    if (k == Kind::LeftOut || k == Kind::Same) continue;
    if (!first) out.push_back(',');
    first = false;
    const TableColumn& col = t.columns[c];
    if (k == Kind::Cells) {
      out += col.cells[row];
    } else if (k == Kind::Shared) {
      out += fmt::format("{}", plan.index[c][row]);
    } else if (col.counts[row] == 0 && col.may_leave_out) {
      // The key is listed in "skipped", so this null reads back as an absent key. A column that is
      // always written gets [] instead.
      out += "null";
    } else {
      out.push_back('[');
      // With counts 2, 0, 3, the third parent row starts at 2 and writes inner rows 2, 3 and 4.
      size_t start = plan.starts[c][row];
      for (size_t i = 0; i < col.counts[row]; ++i) {
        if (i > 0) out.push_back(',');
        write_row(out, *plan.nested[c], start + i);
      }
      out.push_back(']');
    }
  }
  out.push_back(']');
}

// Rebuilds one record. The layout is the table itself or one of its "nested" entries, as both have
// the same parts.
Json read_row(const Json& layout, const Json& row) {
  Json record = Json::object();
  size_t cell = 0;
  const Json& skipped = layout.at("skipped");
  for (const auto& key : layout.at("columns")) {
    const std::string& k = key.get_ref<const std::string&>();
    if (layout.at("same").contains(k)) {
      record[k] = layout["same"][k];
      continue;
    }
    // Advances only for columns that own a cell; at() throws when the row is too short.
    Json value = row.at(cell++);
    // The index is resolved before the null test below, since the shared value itself may be null.
    if (layout.at("shared").contains(k)) value = layout["shared"][k].at(value.get<size_t>());
    if (layout.at("nested").contains(k) && value.is_array()) {
      Json items = Json::array();
      for (const auto& item : value) items.push_back(read_row(layout["nested"][k], item));
      value = std::move(items);
    }
    // A null under a key not in "skipped" is a real value and stays in the record.
    if (value.is_null() && std::find(skipped.begin(), skipped.end(), key) != skipped.end()) continue;
    record[k] = std::move(value);
  }
  // Catches surplus cells, which the loop would otherwise ignore.
  if (cell != row.size()) throw std::invalid_argument(fmt::format("a row of {} cells for {} columns", row.size(), cell));
  return record;
}

}  // namespace

Json read_table(const Json& table) {
  Json records = Json::array();
  for (const auto& row : table.at("rows")) records.push_back(read_row(table, row));
  return records;
}

std::string write_table(const TableColumns& columns) {
  auto plan = plan_of(columns);
  std::string out;
  write_layout(out, *plan);
  out.pop_back();  // the layout's closing brace: the rows follow inside the same object
  out += R"(,"rows":[)";
  for (size_t row = 0; row < columns.rows; ++row) {
    if (row > 0) out.push_back(',');
    write_row(out, *plan, row);
  }
  out += "]}";
  return out;
}

// The interface is declared on the first call only; later calls just return the reference, such as
// RecordTable<Thread>. The optional row member makes Row part of the type's shape; without it,
// TypeScript would treat tables of different records as interchangeable.
std::string describe_table(TypeScript& ts, const std::string& row) {
  if (ts.reserve("RecordTable", "quorbelin::json::RecordTable"))
    ts.define("RecordTable",
              "export interface RecordTable<Row> {\n"
              "  columns: string[];\n"
              "  same: Record<string, unknown>;\n"
              "  shared: Record<string, unknown[]>;\n"
              "  skipped: string[];\n"
              "  nested: Record<string, RecordTable<unknown>>;\n"
              "  rows?: unknown[][];\n"
              "  /** Never written: the record each row stands for. */\n"
              "  row?: Row;\n"
              "}");
  return fmt::format("RecordTable<{}>", row);
}

}  // namespace quorbelin::json
