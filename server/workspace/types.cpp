/*
 * Maps the two working-tree records to JSON by pairing key names with struct members. The tables
 * are compile-time tuples that the record macros at the end rely on.
 */
#include "workspace/types.h"

#include "base/record.h"

namespace quorbelin::json {
using workspace::FileChange;
using workspace::ProjectChanged;

// `content` is left out on purpose, since the hash must not reach the interface.
template <>
struct RecordInfo<FileChange> {
  static constexpr std::string_view name = "FileChange";
  static constexpr auto fields = std::make_tuple(
      required("path", &FileChange::path), required("status", &FileChange::status),
      required("additions", &FileChange::additions), required("deletions", &FileChange::deletions),
      required("staged", &FileChange::staged));
};

template <>
struct RecordInfo<ProjectChanged> {
  static constexpr std::string_view name = "ProjectChanged";
  // The two optional members use field() instead of required(), and project_id is spelled
  // "projectId" as a key.
  static constexpr auto fields = std::make_tuple(
      required("projectId", &ProjectChanged::project_id), required("paths", &ProjectChanged::paths),
      field("branch", &ProjectChanged::branch), field("changes", &ProjectChanged::changes));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::workspace::FileChange);
QUORBELIN_RECORD_DEF(quorbelin::workspace::ProjectChanged);
