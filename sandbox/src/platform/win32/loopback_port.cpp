// Windows side of platform/loopback_port.hpp: loopback ports no other process can take.
#include "platform/loopback_port.hpp"

// Before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include "orvane/win32/windows.hpp"
#include "platform/win32/error.hpp"

namespace sbx::platform {

namespace {

std::string socket_error_text() {
    return win32::error_text(static_cast<std::uint32_t>(WSAGetLastError()));
}

// Held bound, never listening: the system answers a connection with a reset.
class ExclusivePort final : public DeadPort {
  public:
    explicit ExclusivePort(SOCKET s) : socket_(s) {}
    ~ExclusivePort() override {
        closesocket(socket_);
        WSACleanup();
    }
    ExclusivePort(const ExclusivePort&) = delete;
    ExclusivePort& operator=(const ExclusivePort&) = delete;
    std::uint16_t port() const override { return port_; }
    void set_port(std::uint16_t port) { port_ = port; }

  private:
    SOCKET socket_;
    std::uint16_t port_ = 0;
};

}  // namespace

Result<void> use_address_exclusively(std::uintptr_t socket) {
    // https://learn.microsoft.com/windows/win32/winsock/using-so-reuseaddr-and-so-exclusiveaddruse
    BOOL on = TRUE;
    if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return fail(socket_error_text());
    }
    return {};
}

Result<std::unique_ptr<DeadPort>> hold_dead_port() {
    WSADATA data;
    if (int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
        return fail(win32::error_text(static_cast<std::uint32_t>(rc)));
    }
    // Not inheritable: the command must not keep the port after the run.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        std::string text = socket_error_text();
        WSACleanup();
        return fail(std::move(text));
    }
    auto held = std::make_unique<ExclusivePort>(s);  // closes the socket on every path
    if (auto exclusive = use_address_exclusively(s); !exclusive) {
        return fail(std::move(exclusive).error());
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return fail(socket_error_text());
    }
    held->set_port(ntohs(address.sin_port));
    return std::unique_ptr<DeadPort>(std::move(held));
}

}  // namespace sbx::platform
