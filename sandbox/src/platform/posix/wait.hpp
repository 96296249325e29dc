// Waiting for a child of this process to end.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace sbx::platform::posix {

// Reaps the child, retrying interrupted waits: 0 with its status, or the errno.
inline int wait_for(pid_t pid, int& status) {
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

}  // namespace sbx::platform::posix
