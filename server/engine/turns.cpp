// The chat folders turns run in.
#include "server.h"
#include "threads/ops.h"

namespace quorbelin {

std::optional<std::filesystem::path> Server::chat_folder(std::string_view thread_id) const {
  return threads::ops::scratch_folder(chats_dir, thread_id);
}

}  // namespace quorbelin
