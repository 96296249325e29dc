// The system's text for an errno value.
#include "platform/posix/error.hpp"

#include <cerrno>
#include <cstring>

#include "platform/error_text.hpp"

namespace sbx::platform::posix {

std::string plain_error_text(int code) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be in buf.
    return strerror_r(code, buf, sizeof buf);
}

std::string error_text(int code) {
    return plain_error_text(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace sbx::platform::posix

namespace sbx::platform {

std::string error_text(int code) {
    return posix::error_text(code);
}

std::string last_error_text() {
    return posix::error_text(errno);
}

}  // namespace sbx::platform
