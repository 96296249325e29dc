// Moving a socket's bytes to another socket through a kernel pipe (Linux splice), so that
// they never enter user space. Where the system has no such call (Windows), take() gives
// nothing and the caller copies through a buffer instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sbx::platform {

// A socket as the system knows it (a descriptor, or a Windows SOCKET).
using SocketHandle = std::intptr_t;

// One call's outcome: `error` is the system's error number (0: none; EAGAIN when the call
// would block), `bytes` what moved. A fill with neither reached the end of the stream.
struct SpliceResult {
    int error = 0;
    std::size_t bytes = 0;
};

// A pipe holding bytes on their way between two sockets. An empty pipe goes back to its
// thread's small pool when dropped (one pipe a thread, two in the whole process), so a busy
// thread does not make a pipe per burst, while a pipe still holding bytes (a relay that failed
// midway) is closed.
class KernelPipe {
  public:
    // A pipe from this thread's pool, or a new one; nothing without splice or when no
    // descriptor is left. The first call also makes sure that writing to a reset connection
    // gives EPIPE rather than SIGPIPE (splice has no flag to ask for that per call).
    static std::optional<KernelPipe> take();

    KernelPipe(KernelPipe&& other) noexcept;
    KernelPipe& operator=(KernelPipe&&) = delete;
    KernelPipe(const KernelPipe&) = delete;
    KernelPipe& operator=(const KernelPipe&) = delete;
    ~KernelPipe();

    // Moves what the (non-blocking) socket has, as much as the pipe takes, into the pipe.
    // Call only on an empty pipe: then EAGAIN means the socket has nothing.
    SpliceResult fill(SocketHandle from);
    // Moves held bytes on into the (non-blocking) socket, as many as it takes.
    SpliceResult drain(SocketHandle to);
    // Takes one held byte out into user space (for a write that must wait on the socket).
    SpliceResult take_byte(char& byte);

    std::size_t held() const { return held_; }

  private:
    KernelPipe(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {}

    int read_end_ = -1;
    int write_end_ = -1;
    std::size_t held_ = 0;
};

// One non-blocking receive or send on a socket of a readiness-based reactor, whatever mode the
// socket is in, for a burst small enough to copy: cheaper than a pipe's two splices, and no
// pipe is taken. A send to a reset connection gives EPIPE, never SIGPIPE. The same outcomes as
// the pipe's: EAGAIN when the call would block, neither error nor bytes at a receive's end of
// stream. Windows (completion-based) has no such call: ENOSYS.
SpliceResult receive_now(SocketHandle from, char* data, std::size_t size);
SpliceResult send_now(SocketHandle to, const char* data, std::size_t size);

}  // namespace sbx::platform
