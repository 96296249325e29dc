// POSIX side of platform/console.hpp: the standard streams written as bytes.
#include "platform/console.hpp"

#include <unistd.h>
#include <cerrno>

namespace sbx::platform {

namespace {
bool write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take only part: after 3 of 10 bytes, the next round sends the other 7.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}
}  // namespace

void init_console() {}

bool write_stdout(std::string_view bytes) {
    return write_fd(STDOUT_FILENO, bytes);
}
bool write_stderr(std::string_view bytes) {
    return write_fd(STDERR_FILENO, bytes);
}

}  // namespace sbx::platform
