// Loopback ports that no other process can take over.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.hpp"

namespace sbx::platform {

// Windows: marks a socket that is about to be bound for the exclusive use of its address
// (SO_EXCLUSIVEADDRUSE). Without it another socket that sets SO_REUSEADDR, of this user or of
// any other, may bind the same address and port and receive connections meant for this one.
// POSIX: nothing to do; no socket can bind a port that a listening socket holds, unless both
// ask for SO_REUSEPORT as the same user. The system's error text on failure.
Result<void> use_address_exclusively(std::uintptr_t socket);

// A loopback port that refuses every connection, for as long as the object lives: where the
// Deny mode's proxy variables point.
class DeadPort {
  public:
    virtual ~DeadPort() = default;
    virtual std::uint16_t port() const = 0;
};

// Windows: loopback is shared by every session, and any user may listen on any port (there
// are no privileged ones), so a fixed port could be claimed by anyone to receive the
// command's proxy traffic. The port is instead one that this process binds on 127.0.0.1 for
// its exclusive use and never listens on: a connection to it is refused, and no one else can
// bind it until the object is destroyed. POSIX: port 9, which only root can bind; no socket.
Result<std::unique_ptr<DeadPort>> hold_dead_port();

}  // namespace sbx::platform
