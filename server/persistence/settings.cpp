/*
 * Moves the settings between the database and one in-memory record, with each body run inside
 * `catching` so that a thrown failure comes back as the result. A load starts from a default
 * record, replaces it when the stored text parses, applies the load rules to whichever it has, and
 * fills in the projects last. A save writes the text first and the project rows after it.
 */
#include "persistence/settings.h"

#include <SQLiteCpp/Statement.h>

#include "logging/core/log.h"
#include "persistence/codec.h"

namespace quorbelin::persistence::settings {
namespace {

constexpr std::string_view kTarget = "quorbelin_server::persistence::settings";

// The settings text, or none when there is no row.
std::optional<std::string> stored_text(Connection& conn) {
  SQLite::Statement select(conn, "SELECT json FROM settings WHERE id = 1");
  if (!select.executeStep()) return std::nullopt;
  return column::text(select, 0);
}

}  // namespace

DbResult<Settings> load_settings(Connection& conn) {
  return catching([&] {
    Settings settings;
    if (auto text = stored_text(conn)) {
      if (auto parsed = json::from_text<Settings>(*text)) {
        settings = std::move(*parsed);
      } else {
        log_warning(kTarget, "the saved settings are not valid JSON ({}); starting from defaults", parsed.error());
        // The settings row itself is left alone, so the same text warns again on each load until a
        // save replaces it. The upsert keeps just the latest unreadable text.
        SQLite::Statement keep(conn,
                               "INSERT INTO app_state (key, value) VALUES ('unreadable_settings', ?1) "
                               "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        bind_all(keep, *text);
        keep.exec();
      }
    }
    ::quorbelin::settings::apply_load_rules(settings);

    // Drops projects that the JSON text itself carried; otherwise the table's rows would be
    // appended after them.
    settings.projects.clear();
    SQLite::Statement projects(conn, "SELECT id, name, path FROM projects ORDER BY position");
    while (projects.executeStep())
      settings.projects.push_back({column::text(projects, 0), column::text(projects, 1), column::text(projects, 2)});
    return settings;
  });
}

DbStatus save_settings(Connection& conn, const Settings& settings) {
  return catching([&] {
    Settings without_projects = settings;
    without_projects.projects.clear();
    std::string text = json_or_throw(without_projects);

    SQLite::Statement upsert(conn,
                             "INSERT INTO settings (id, json) VALUES (1, ?1) "
                             "ON CONFLICT (id) DO UPDATE SET json = excluded.json");
    bind_all(upsert, text);
    upsert.exec();
    // The old rows go first because the new list usually repeats their ids and paths, which would
    // clash on insert.
    conn.exec("DELETE FROM projects");
    SQLite::Statement insert(conn, "INSERT INTO projects (id, name, path, position) VALUES (?1, ?2, ?3, ?4)");
    int64_t position = 0;
    for (const auto& p : settings.projects) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      insert.reset();
      bind_all(insert, p.id, p.name, p.path, position++);
      insert.exec();
    }
  });
}

}  // namespace quorbelin::persistence::settings
