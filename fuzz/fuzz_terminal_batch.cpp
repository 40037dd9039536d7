// Cuts arbitrary output into arbitrary reads, as the pseudo-terminal may deliver it, and gathers
// them as the pump does: the text must be valid UTF-8 and the same as one read of everything gives.
// The first byte's bits choose where the reads end and where a frame is taken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fault.h"
#include "terminal/pty.h"

using namespace quorbelin::terminal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t step = 1 + data[0] % 7;
  std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);

  pty::Batch whole;
  whole.take(pty::message::Output{std::string(output)});
  whole.take(pty::message::Ended{});
  std::string expected = whole.whole();

  pty::Batch pieces;
  std::string got;
  for (size_t at = 0; at < output.size(); at += step) {
    pieces.take(pty::message::Output{std::string(output.substr(at, step))});
    std::string frame = pieces.whole();
    if (!quorbelin::utf8::is_valid(frame)) fault("a frame is not valid UTF-8", frame);
    got += frame;
  }
  pieces.take(pty::message::Ended{});
  got += pieces.whole();
  if (got != expected) fault("reads in pieces give another text", got);
  if (expected != quorbelin::utf8::make_valid(output)) fault("the text is not the output made valid", expected);
  return 0;
}
