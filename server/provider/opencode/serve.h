// The input lines of the OpenCode bridge: its request and its steering lines.
//
// STAND-IN, to be replaced by the OpenCode provider: until it lands these yield empty lines.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "provider/turn_view.h"
#include "threads/messages.h"

namespace quorbelin::provider::opencode::serve {

std::string bridge_request(const spec::TurnSpec& spec);

std::string steer_line(std::string_view text, std::span<const threads::messages::Attachment> attachments);

}  // namespace quorbelin::provider::opencode::serve
