// POSIX side of platform/file_ops.hpp: the launcher's file operations.
#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/posix/error.hpp"
#include "platform/posix/fd.hpp"

namespace sbx::platform {

namespace {

// mkdir of the path, then of its parents when one is missing. The depth of the path bounds
// the recursion.
int make_dirs(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) {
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
    if (int rc = make_dirs(parent, mode); rc != 0) {
        return rc;
    }
    if (::mkdir(path.c_str(), mode) == 0 || (errno == EEXIST && is_directory(path))) {
        return 0;
    }
    return errno;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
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

Result<void> unusable(const std::string& path, std::string_view why) {
    return fail("unusable profile entry " + path + ": " + std::string(why));
}

}  // namespace

Result<void> create_directories(const std::string& path) {
    if (int rc = make_dirs(path, 0777); rc != 0) {
        return fail(posix::error_text(rc));
    }
    return {};
}

Result<void> create_private_directory(const std::string& path) {
    if (auto not_link = refuse_link(path); !not_link) {
        return not_link;
    }
    if (int rc = make_dirs(path, 0700); rc != 0) {
        return fail(posix::error_text(rc));
    }
    // Judged on the opened folder, not on its name, which could be swapped meanwhile.
    posix::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        if (err == ELOOP) {
            return unusable(path, "a symbolic link");
        }
        if (err == ENOTDIR) {
            return unusable(path, "not a directory");
        }
        return fail(posix::error_text(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(posix::error_text(errno));
    }
    // Anyone else who may write here could put a program of theirs first on the child's
    // PATH, or rewrite the log.
    if (st.st_uid != ::geteuid()) {
        return unusable(path, "owned by another user");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return unusable(path, "writable by other users");
    }
    return {};
}

Result<void> refuse_link(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return unusable(path, "a symbolic link");
    }
    return {};
}

Result<void> create_file_once(const std::string& path, std::string_view bytes, bool executable) {
    static std::atomic<unsigned> counter{0};
    const mode_t mode = executable ? 0755 : 0644;
    const std::string temp =
        path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    posix::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        return fail(posix::error_text(errno));
    }
    // The umask must not take the execute bits away from a stub.
    Result<void> written = write_all(fd.get(), bytes);
    if (written && ::fchmod(fd.get(), mode) != 0) {
        written = fail(posix::error_text(errno));
    }
    fd.reset();
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // Moved into place only where nothing stands: an entry that appeared meanwhile (a stub
    // of a concurrent run, or anything else) wins and is left alone.
    int err = 0;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without RENAME_NOREPLACE: a hard link never replaces either.
            err = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
        }
        ::unlink(temp.c_str());
    }
    if (err != 0 && err != EEXIST) {
        return fail(posix::error_text(err));
    }
    return {};
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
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
    return write_all(fd.get(), bytes);
}

}  // namespace sbx::platform
