/*
 * Creates the empty reply a turn streams into and renders launch arguments for the log.
 * launch_arguments passes over the words once and shows one as it stands only if option_name
 * accepts it or it is the "--" separator; length_of replaces the rest.
 */
#include "orchestration/turn/start.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "base/uuid.h"
#include "system/time.h"

namespace quorbelin::orchestration::turn::start {

threads::messages::Message assistant_message() {
  threads::messages::Message m;
  m.id = uuid::v4();
  m.role = threads::messages::Role::Assistant;
  m.status = threads::messages::MessageStatus::Streaming;
  m.created_at = system::time::now_ms();
  return m;
}

namespace {

// "-p", "--output-format": a dash or two and a plain name. A word that starts with a dash but holds
// anything else ("- fix the tests") is a value.
bool option_name(std::string_view word) {
  size_t dashes = word.starts_with("--") ? 2 : word.starts_with('-') ? 1 : 0;
  // A bare "-" or "--" has no name after its dashes.
  if (!dashes || word.size() == dashes) return false;
  for (char c : word.substr(dashes))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

std::string length_of(std::string_view value) { return fmt::format("<{} chars>", utf8::count_chars(value)); }

}  // namespace

std::string launch_arguments(const std::vector<std::string>& args) {
  std::string shown;
  // Cleared at the first "--" and never set again, so a later "-p" shows as "<2 chars>".
  bool options = true;
  for (const auto& a : args) {
    if (!shown.empty()) shown += ' ';
    std::string_view word = a;
    // Only the first "=" splits, so "--set=a=b" becomes "--set=<3 chars>".
    size_t equals = word.find('=');
    if (options && word == "--") {
      options = false;
      shown += a;
    } else if (options && option_name(word)) {
      shown += a;
    } else if (options && equals != std::string_view::npos && option_name(word.substr(0, equals))) {
      shown += fmt::format("{}={}", word.substr(0, equals), length_of(word.substr(equals + 1)));
    } else {
      shown += length_of(word);
    }
  }
  return shown;
}

}  // namespace quorbelin::orchestration::turn::start
