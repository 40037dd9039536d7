// The diagnostic export: one zip archive of every launch folder's logs, to attach to a problem
// report, with the system facts and settings in front.
//
//   Json document = system::report();
//   document["settings"] = settings_json;
//   TRY(files::export_logs(chosen_path, document));
//
// The archive holds "system.json" (the document, scrubbed, as pretty JSON) and then, oldest launch
// first, every regular file of every launch folder under the name "<launch folder>/<file>". Every
// entry is deflated at the default level, dated 1 January 1980 00:00 and carries no permissions;
// there are no folder entries. The copied logs pass the secret scrubber once more on their way in,
// so a line that reached a file some other way (or before a scrubbing rule existed) does not leave
// the machine readable. A file that cannot be opened is left out; one that goes away after it was
// listed (a rotation, a file replaced by renaming) is archived empty.
//
// The archive is a private file (0600), and a partly written one is removed: after a failure the
// target path holds nothing.
#pragma once

#include <filesystem>

#include "base/json.h"
#include "base/result.h"

namespace quorbelin::logging::files {

// Writes the archive to `target`, replacing what is there. Fails with "There are no logs yet",
// "Could not create {target}: {error}" or "Could not write the logs: {error}".
Status export_logs(const std::filesystem::path& target, const Json& document);

}  // namespace quorbelin::logging::files
