// Feeds arbitrary bytes to the readers of the built-in agent's provider files (providers.json and
// api-keys.json, read from a folder of the target's own) and of the three provider command
// arguments. The first byte picks the reader. Nothing may crash; a providers.json that reads
// writes back to a file that reads as the same providers, and an accepted argument writes and
// reads back to an equal record.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/record.h"
#include "fault.h"
#include "round_trip.h"
#include "provider/api/config.h"
#include "system/fs.h"

namespace {

using namespace quorbelin;
namespace config = provider::api::config;

template <class T>
void round_trip(std::string_view text) {
  read_write_read<T>(text);
}

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    char name[] = "/tmp/fuzz-api-providers-XXXXXX";
    if (!::mkdtemp(name)) fault("no folder", name);
    config::DIR.set(name);
    return std::filesystem::path(name);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& dir = folder();
  switch (data[0] % 5) {
    case 0: {
      std::filesystem::remove(dir / "providers.json.bad");
      if (!system::fs::write_private(dir / "providers.json", text)) fault("cannot write", "providers.json");
      auto read = config::read_config();
      if (std::filesystem::exists(dir / "providers.json.bad")) {
        if (!read.providers.empty()) fault("a file set aside still gave providers", text);
        break;
      }
      if (auto written = config::write_config(read); !written) fault("cannot write back", written.error());
      if (!(config::read_config() == read)) fault("providers read back differ", text);
      break;
    }
    case 1: {
      if (!system::fs::write_private(dir / "api-keys.json", text)) fault("cannot write", "api-keys.json");
      auto keys = config::read_file_keys();
      for (const auto& [id, value] : keys)
        if (config::set_file_key(id, value) != Status{}) fault("an equal value was not taken", id);
      break;
    }
    case 2: round_trip<config::ApiProvider>(text); break;
    case 3: round_trip<config::KeyChange>(text); break;
    case 4: round_trip<config::ModelsQuery>(text); break;
  }
  return 0;
}
