#include "platform/posix/error.hpp"

#include <cstring>

namespace sbx::platform::posix {

std::string error_text(int code) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace sbx::platform::posix
