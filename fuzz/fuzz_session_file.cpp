// Loads arbitrary bytes as a saved session of the built-in agent, the way a resumed turn reads
// it, and runs the size estimate, the transcript, the summary rewrite, the dropping of old messages
// and the removal of pictures over the conversation it holds. Nothing may crash, dropping must come
// to an end, and each result keeps its shape: a size never exceeds the message's JSON, the
// transcript sits between its prompt and its closing tag, the summary opens a user message.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/json_members.h"
#include "fault.h"
#include "harness/agent/context.h"
#include "harness/agent/turn.h"
#include "system/fs.h"

namespace {

using namespace quorbelin;
namespace turn = harness::agent::turn;
namespace context = harness::agent::context;

const std::filesystem::path& sessions() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_session_file.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fault("mkdtemp", pattern);
    return std::filesystem::path(pattern);
  }();
  return dir;
}

bool is_user(const Json& message) {
  return json::text_or(message, "role") == "user";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::filesystem::path file = sessions() / "fuzzed.json";
  if (!system::fs::write_private(file, bytes)) fault("cannot write the session file", file.string());
  turn::Request request;
  request.base_url = "http://127.0.0.1:9";
  request.model = "m";
  request.provider = "P";
  request.sessions_dir = sessions().string();
  request.session_id = "fuzzed";
  auto [to, from] = channel::unbounded<Json>();
  turn::Agent agent = turn::Agent::open(std::move(request), std::move(from));
  std::vector<Json> messages = agent.messages;

  for (const Json& message : messages)
    if (context::text_len(message) > json::write(message).size())
      fault("size beyond the JSON", json::write(message));

  std::string transcript = json::text_or(context::summary_request(messages), "content");
  if (!transcript.starts_with("Summarize the conversation below") ||
      !transcript.ends_with("\n</conversation>"))
    fault("transcript", transcript);

  auto rewritten = context::with_summary("S", messages);
  if (rewritten.empty() || !is_user(rewritten.front())) fault("summary not in a user message", "");
  const Json& content = rewritten.front()["content"];
  bool opens = content.is_string() ? content.get_ref<const std::string&>().starts_with("S")
                                   : content.is_array() && json::text_or(content[0], "text") == "S";
  if (!opens) fault("summary not first", json::write(rewritten.front()));
  if (rewritten.size() != messages.size() && rewritten.size() != messages.size() + 1)
    fault("with_summary size", "");

  for (Json message : messages) {
    size_t removed = context::strip_images(message, "P");
    const Json& stripped = json::member(message, "content");
    if (removed > 0 &&
        !(stripped.is_string() && stripped.get_ref<const std::string&>().ends_with("Tell the user.)")))
      fault("pictures without their note", json::write(message));
  }

  // Each drop either shortens the conversation or turns its first message into the note, so it
  // ends within twice its length.
  size_t rounds = 0;
  while (agent.drop_oldest()) {
    if (++rounds > 2 * messages.size() + 2) fault("dropping never ends", bytes);
    if (agent.messages.empty() || !is_user(agent.messages.front())) fault("no user message first", "");
  }
  (void)agent.fixed_size();
  return 0;
}
