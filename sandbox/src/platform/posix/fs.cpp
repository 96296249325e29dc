// POSIX side of platform/fs.hpp: files named by UTF-8 paths.
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>

#include "platform/posix/error.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/read_all.hpp"

namespace sbx::platform {

Result<std::string> posix::read_all(int fd, std::size_t max_bytes) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(posix::error_text(errno));
        }
        if (n == 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
        // Tested after appending, so the string can pass the limit by up to one buffer before the
        // call fails; exactly max_bytes is accepted.
        if (out.size() > max_bytes) {
            return fail("larger than " + std::to_string(max_bytes) + " bytes");
        }
    }
}

Result<std::string> read_file(const std::string& path) {
    posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return fail(posix::error_text(errno));
    }
    return posix::read_all(fd.get(), SIZE_MAX);
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    posix::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return fail(posix::error_text(errno));
    }
    struct stat st {};
    // Asked of the descriptor rather than the path, so the file checked is the one read, even if
    // the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        return fail(posix::error_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(
            std::string(S_ISDIR(st.st_mode) ? posix::error_text(EISDIR) : "not a regular file"));
    }
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        return fail("larger than " + std::to_string(max_bytes) + " bytes");
    }
    return posix::read_all(fd.get(), max_bytes);  // also refuses a file that grew meanwhile
}

Result<void> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(posix::error_text(errno));
    }
    return {};
}

}  // namespace sbx::platform
