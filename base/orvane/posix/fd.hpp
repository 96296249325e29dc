// A move-only owner of a file descriptor; any negative number means "none".
#pragma once

#include <unistd.h>

#include "orvane/unique_handle.hpp"

namespace orvane::posix {

struct FdTraits {
    using value_type = int;
    static int none() { return -1; }
    static bool valid(int fd) { return fd >= 0; }
    static void close(int fd) { ::close(fd); }
};

using Fd = UniqueHandle<FdTraits>;

}  // namespace orvane::posix
