// Which host family this build targets, for the few conventions that differ by host
// (search-path separator, stub scripts, null device, pager). Decided once, by the build that
// picks this layer's win32/ or posix/ side and defines SBX_HOST_WINDOWS to match (1 or 0).
#pragma once

namespace sbx::platform {

inline constexpr bool kHostWindows = SBX_HOST_WINDOWS != 0;

}  // namespace sbx::platform
