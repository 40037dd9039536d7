#include "projects/types.h"

#include "base/record.h"

namespace quorbelin::json {
using projects::Folder;
using projects::Project;

template <>
struct RecordInfo<Project> {
  static constexpr std::string_view name = "Project";
  static constexpr auto fields =
      std::make_tuple(required("id", &Project::id), required("name", &Project::name), required("path", &Project::path));
};

// Folders come from their rows; reading one from JSON takes the same three keys, all required.
template <>
struct RecordInfo<Folder> {
  static constexpr std::string_view name = "Folder";
  static constexpr auto fields = std::make_tuple(required("id", &Folder::id),
                                                 required("projectId", &Folder::project_id), required("name", &Folder::name));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::projects::Project);
QUORBELIN_RECORD_DEF(quorbelin::projects::Folder);
