// The scripts the shell injects into the page (their sources are relay.js and first_paint.js).
#pragma once

namespace quorbelin::desktop::shell {

extern const char* const kRelayScript;
extern const char* const kFirstPaintScript;

}  // namespace quorbelin::desktop::shell
