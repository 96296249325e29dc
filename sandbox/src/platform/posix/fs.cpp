#include "platform/fs.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "platform/posix/error.hpp"
#include "platform/posix/fd.hpp"

namespace sbx::platform {

Result<std::string> read_file(const std::string& path) {
    posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return fail(posix::error_text(errno));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(posix::error_text(errno));
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<void> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(posix::error_text(errno));
    }
    return {};
}

}  // namespace sbx::platform
