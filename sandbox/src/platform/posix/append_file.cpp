#include "platform/append_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "platform/posix/error.hpp"

namespace sbx::platform {

Result<AppendFile> AppendFile::open(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail(posix::error_text(errno));
    }
    return AppendFile(fd);
}

bool AppendFile::append(std::string_view bytes) {
    if (!is_open()) {
        return false;
    }
    int fd = static_cast<int>(native_);
    // O_APPEND moves to the end and writes in one step; a regular file takes the whole
    // buffer in one call unless the disk is full. A short write is finished rather than
    // left as half a line, and still reported.
    bool whole = true;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (static_cast<size_t>(n) < bytes.size()) {
            whole = false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return whole;
}

void AppendFile::close() {
    if (native_ != kNone) {
        ::close(static_cast<int>(native_));
        native_ = kNone;
    }
}

}  // namespace sbx::platform
