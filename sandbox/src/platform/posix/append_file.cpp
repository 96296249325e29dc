// POSIX side of platform/append_file.hpp: files whose appends land whole at the end.
#include "platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "platform/posix/error.hpp"

namespace sbx::platform {
namespace {

// The first part of a record went in and the rest cannot (the disk is full): cut the part
// off again, so that the next record does not continue half a line and both become
// unreadable. Only while the file still ends where this write left it: once another writer
// has appended, the part is followed by its record and cutting would take that with it.
void drop_partial(int fd, std::size_t written) {
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end < 0 || ::fstat(fd, &st) != 0 || st.st_size != end ||
        static_cast<std::size_t>(end) < written) {
        return;
    }
    int rc;
    do {
        rc = ::ftruncate(fd, end - static_cast<off_t>(written));
    } while (rc != 0 && errno == EINTR);
}

}  // namespace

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
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (done > 0) {
                drop_partial(fd, done);
            }
            return false;
        }
        if (static_cast<std::size_t>(n) < bytes.size() - done) {
            whole = false;
        }
        done += static_cast<std::size_t>(n);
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
