#include "platform/append_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "platform/posix/error.hpp"

namespace sbx::platform {

namespace {
Result<int> open_appending(const std::string& path, int extra_flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | extra_flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail(posix::error_text(errno));
    }
    return fd;
}
}  // namespace

Result<AppendFile> AppendFile::open(const std::string& path) {
    Result<int> fd = open_appending(path, 0, 0666);
    if (!fd) {
        return fail(std::move(fd).error());
    }
    return AppendFile(*fd);
}

Result<AppendFile> AppendFile::open_private(const std::string& path) {
    Result<int> fd = open_appending(path, O_NOFOLLOW, 0600);
    if (!fd) {
        return fail(std::move(fd).error());
    }
    return AppendFile(*fd);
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
