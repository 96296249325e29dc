// One file per platform would need a per-OS source list here; the two cases are one line each.
#include "proxy/system_error.hpp"

#if defined(_WIN32)
#include <cstdint>

#include "platform/win32/error.hpp"
#else
#include "platform/posix/error.hpp"
#endif

namespace sbx::net::detail {

std::string system_error_text(int code) {
#if defined(_WIN32)
    return platform::win32::error_text(static_cast<std::uint32_t>(code));
#else
    return platform::posix::error_text(code);
#endif
}

}  // namespace sbx::net::detail
