// The application identifier: the window's program name and launcher entry derive from it, and the
// engine files its items in the desktop's secret store under it.
#pragma once

#include <string_view>

namespace quorbelin {

inline constexpr std::string_view kAppIdentifier = "org.quorbelin.Quorbelin";
// The application's version, shown in the window and told to the programs it starts.
inline constexpr std::string_view kAppVersion = "26.11.10";

}  // namespace quorbelin
