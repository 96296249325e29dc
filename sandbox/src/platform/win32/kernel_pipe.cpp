// Windows side of platform/kernel_pipe.hpp: socket bytes moved through a kernel pipe.
#include "platform/kernel_pipe.hpp"

#include <cerrno>
#include <utility>

namespace sbx::platform {

// Windows has no splice: no pipe is ever handed out, and callers copy through a buffer.

std::optional<KernelPipe> KernelPipe::take() {
    return std::nullopt;
}

KernelPipe::KernelPipe(KernelPipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)),
      held_(std::exchange(other.held_, 0)) {}

KernelPipe::~KernelPipe() = default;

SpliceResult KernelPipe::fill(SocketHandle) {
    return {ENOSYS, 0};
}

SpliceResult KernelPipe::drain(SocketHandle) {
    return {ENOSYS, 0};
}

SpliceResult KernelPipe::take_byte(char&) {
    return {ENOSYS, 0};
}

SpliceResult receive_now(SocketHandle, char*, std::size_t) {
    return {ENOSYS, 0};
}

SpliceResult send_now(SocketHandle, const char*, std::size_t) {
    return {ENOSYS, 0};
}

}  // namespace sbx::platform
