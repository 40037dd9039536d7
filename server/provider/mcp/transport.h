// How one live connection of the pool reaches its server: a child process spoken to over its
// standard streams, or a URL spoken to over streamable HTTP. Both announce the server's
// notifications to the connection's subscribers and hand each request's answer to a receiver.
#pragma once

#include "provider/mcp/http.h"
#include "provider/mcp/pool.h"
#include "provider/mcp/stdio.h"

namespace quorbelin::provider::mcp::pool {

using Transport = Conn::Transport;

}  // namespace quorbelin::provider::mcp::pool
