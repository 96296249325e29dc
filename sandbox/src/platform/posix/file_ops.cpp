#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/error.hpp"
#include "platform/posix/fd.hpp"

namespace sbx::platform {

namespace {

// mkdir of the path, then of its parents when one is missing. The depth of the path bounds
// the recursion.
int make_dirs(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) {
        return 0;
    }
    int err = errno;
    if (err == EEXIST) {
        return is_directory(path) ? 0 : EEXIST;
    }
    if (err != ENOENT) {
        return err;
    }
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') {
        parent.pop_back();
    }
    size_t slash = parent.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return err;
    }
    parent.resize(slash);
    if (int rc = make_dirs(parent); rc != 0) {
        return rc;
    }
    if (::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && is_directory(path))) {
        return 0;
    }
    return errno;
}

}  // namespace

Result<void> create_directories(const std::string& path) {
    if (int rc = make_dirs(path); rc != 0) {
        return fail(posix::error_text(rc));
    }
    return {};
}

bool path_exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> write_whole_file(const std::string& path, std::string_view bytes, bool executable) {
    mode_t mode = executable ? 0755 : 0644;
    posix::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) {
        return fail(posix::error_text(errno));
    }
    // The umask must not take the execute bits away from a stub.
    if (executable && ::fchmod(fd.get(), mode) != 0) {
        return fail(posix::error_text(errno));
    }
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(posix::error_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace sbx::platform
