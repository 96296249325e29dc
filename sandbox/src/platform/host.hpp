// Which host family this build targets, for the few conventions that differ by host
// (search-path separator, stub scripts, null device, pager). Decided here, once.
#pragma once

namespace sbx::platform {

#ifdef _WIN32
inline constexpr bool kHostWindows = true;
#else
inline constexpr bool kHostWindows = false;
#endif

}  // namespace sbx::platform
