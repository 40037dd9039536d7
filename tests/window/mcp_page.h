// The MCP Servers page as the window tests read it, and the MCP project's reference server they add
// to it (installed under tests/mcp by scripts/install-deps; QUORBELIN_MCP_PACKAGES names that folder).
#pragma once

#include <filesystem>

namespace quorbelin::window_testing {

// The reference server "everything", run with node.
inline std::filesystem::path mcp_everything() {
  return std::filesystem::path(QUORBELIN_MCP_PACKAGES) / "@modelcontextprotocol" / "server-everything" / "dist" /
         "index.js";
}

// What each card of the page shows: its name, its text, its status and the clients' logos.
inline constexpr const char* kMcpCards = R"(
    return [...document.querySelectorAll('[data-card-id]')].map((card) => ({
      name: card.querySelector('.font-semibold .truncate')?.textContent ?? '',
      text: card.innerText,
      status: card.querySelector('[data-status]')?.dataset.status ?? '',
      logos: [...card.querySelectorAll('[title]')].map((logo) => logo.getAttribute('title')),
    }));)";

}  // namespace quorbelin::window_testing
