// Feeds arbitrary text to the reader of "retry-after" header values, alone and inside a refused
// reply. Nothing may crash; a plain number reads as itself; the wait taken from a refusal never
// passes a minute, so a hostile service cannot park the agent.
#include <cstdint>
#include <string>
#include <string_view>

#include "fault.h"
#include "harness/agent/request_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorbelin::harness::agent::request;
  std::string value(reinterpret_cast<const char*>(data), size);
  auto seconds = parse_retry_after(value);
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos && value.size() < 20) {
    if (!seconds || *seconds != std::stoull(value)) fault("a number read otherwise", value);
  }
  Outcome refused{.kind = Outcome::Kind::Refused,
                  .response = {.status = 429, .headers = {{"retry-after", value}}, .body = ""}};
  Verdict verdict = judge(refused, "Fuzz", false, false);
  if (verdict.wait && *verdict.wait > 60) fault("a wait over a minute", value);
  if (!verdict.retry) fault("a 429 not retried", value);
  return 0;
}
