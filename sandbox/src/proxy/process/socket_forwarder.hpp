// The socket forwarder: inside the command's network namespace, where the proxy's loopback
// ports do not exist, it listens on 127.0.0.1 ports of its own and carries each connection,
// byte for byte and half-close included, to the proxy's matching Unix-domain socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace sbx::proxy {

struct ForwardRoute {
    std::uint16_t port = 0;  // 127.0.0.1 port to listen on; 0: one the system chooses
    std::string socket;      // the Unix socket each connection is carried to
};

class SocketForwarder {
  public:
    // Binds every route's listener (so that a client may connect as soon as this returns)
    // and serves them on a thread of its own.
    static Result<std::unique_ptr<SocketForwarder>> start(const std::vector<ForwardRoute>& routes);
    virtual ~SocketForwarder() = default;
    // The ports actually bound, in the order of the routes.
    virtual std::vector<std::uint16_t> ports() const = 0;
    // Blocks for as long as the forwarder runs (until the process ends).
    virtual void wait() = 0;
};

// --run-socket-forwarder: forwards until the process is ended. Exit code 1 when a listener
// cannot be bound, with "Error: Socket forwarder failed: {error}".
int run_socket_forwarder(const std::vector<ForwardRoute>& routes);

}  // namespace sbx::proxy
