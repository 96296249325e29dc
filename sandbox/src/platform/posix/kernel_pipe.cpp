// POSIX side of platform/kernel_pipe.hpp: socket bytes moved through a kernel pipe.
#include "platform/kernel_pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>
#include <vector>

namespace sbx::platform {

namespace {

// Room for a few socket reads' worth of pages: fewer calls per megabyte than the default
// 64 KiB. Best effort: past the user's pipe allowance the system keeps the default.
constexpr int kPipeSize = 256 * 1024;
// Pipes kept per thread. A burst takes a pipe and, unless its destination is full, gives it
// back before the thread runs anything else, so one is enough for most bursts; more would
// only hold descriptors while nothing flows.
constexpr std::size_t kPoolSize = 1;
// Pipes kept by the whole process: what an idle proxy holds does not grow with the number of
// worker threads (one per hardware thread), so its descriptor count stays that of its
// connections and listeners, give or take these.
constexpr int kProcessPooled = 2;
std::atomic<int> pooled{0};
// Bytes asked for by one fill; the pipe's room is the real bound.
constexpr std::size_t kFillMax = std::size_t{1} << 20;

struct Pool {
    std::vector<std::pair<int, int>> pipes;
    ~Pool() {
        for (auto [r, w] : pipes) {
            ::close(r);
            ::close(w);
            pooled.fetch_sub(1, std::memory_order_relaxed);
        }
    }
};

Pool& pool() {
    thread_local Pool p;
    return p;
}

SpliceResult outcome(ssize_t n) {
    if (n < 0) {
        return {errno, 0};
    }
    return {0, static_cast<std::size_t>(n)};
}

}  // namespace

std::optional<KernelPipe> KernelPipe::take() {
    static std::once_flag quiet_broken_pipes;
    std::call_once(quiet_broken_pipes, [] { ::signal(SIGPIPE, SIG_IGN); });
    Pool& p = pool();
    if (!p.pipes.empty()) {
        auto [r, w] = p.pipes.back();
        p.pipes.pop_back();
        pooled.fetch_sub(1, std::memory_order_relaxed);
        return KernelPipe(r, w);
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    (void)::fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);
    return KernelPipe(ends[0], ends[1]);
}

KernelPipe::KernelPipe(KernelPipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)),
      held_(std::exchange(other.held_, 0)) {}

KernelPipe::~KernelPipe() {
    if (read_end_ < 0) {
        return;
    }
    Pool& p = pool();
    if (held_ == 0 && p.pipes.size() < kPoolSize) {
        if (pooled.fetch_add(1, std::memory_order_relaxed) < kProcessPooled) {
            p.pipes.emplace_back(read_end_, write_end_);
            return;
        }
        pooled.fetch_sub(1, std::memory_order_relaxed);
    }
    ::close(read_end_);
    ::close(write_end_);
}

SpliceResult KernelPipe::fill(SocketHandle from) {
    auto r = outcome(::splice(static_cast<int>(from), nullptr, write_end_, nullptr, kFillMax,
                              SPLICE_F_MOVE | SPLICE_F_NONBLOCK));
    held_ += r.bytes;
    return r;
}

SpliceResult KernelPipe::drain(SocketHandle to) {
    auto r = outcome(::splice(read_end_, nullptr, static_cast<int>(to), nullptr, held_,
                              SPLICE_F_MOVE | SPLICE_F_NONBLOCK));
    held_ -= r.bytes;
    return r;
}

SpliceResult KernelPipe::take_byte(char& byte) {
    auto r = outcome(::read(read_end_, &byte, 1));
    held_ -= r.bytes;
    return r;
}

SpliceResult receive_now(SocketHandle from, char* data, std::size_t size) {
    return outcome(::recv(static_cast<int>(from), data, size, MSG_DONTWAIT));
}

SpliceResult send_now(SocketHandle to, const char* data, std::size_t size) {
    return outcome(::send(static_cast<int>(to), data, size, MSG_DONTWAIT | MSG_NOSIGNAL));
}

}  // namespace sbx::platform
