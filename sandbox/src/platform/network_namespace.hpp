// Confining a command's network with the kernel: namespaces of its own, holding only loopback.
// Linux makes them with clone(2) for the run's first process inside; Windows has no such
// thing and confines by the environment alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sbx::platform {

enum class IsolationTool {
    None,     // the command shares our network
    Unshare,  // new user, network and PID namespaces made by clone(2) for the stage
};

// The first process inside the namespaces, made before the command is known and waiting
// for it. It is the namespaces' init: when the command ends, it ends, and the kernel ends
// every other process of the run with it. Destroyed without having run a command, it is
// killed and reaped.
class NamespaceStage {
  public:
    virtual ~NamespaceStage() = default;
    // The loopback listeners bound inside for the proxy (SOCKS5, HTTP), or -1 each when none
    // were asked for or they have been closed. The stage owns them.
    virtual int socks_listener() const = 0;
    virtual int http_listener() const = 0;
    // Closes our copies: once the proxy holds its own, or when no proxy will serve them.
    virtual void close_listeners() = 0;
};

// How a command is put into a network namespace.
struct NetworkIsolation {
    IsolationTool tool = IsolationTool::None;
    std::shared_ptr<NamespaceStage> stage;  // for Unshare
};

// What this host offers for one run.
struct NamespaceSupport {
    // False where confinement by the environment is the design (Windows): nothing is tried
    // and nothing is said about it.
    bool applicable = false;
    // tool None while applicable: no namespace can be made here, for `reason`.
    NetworkIsolation isolation;
    std::string reason;
};

// Makes the run's namespaces now, with their stage waiting for the command: the stage is
// the probe, so nothing is started twice. with_listeners: the stage also binds the proxy's
// two listeners on 127.0.0.1 inside (ports chosen there) and hands them over. The stage's
// network namespace is checked to differ from ours; where it does not, nothing is made.
NamespaceSupport prepare_network_namespace(bool with_listeners);

// Whether a command word names a program that can be started, found as posix_spawnp finds it
// (a word with "/" as it stands, else on our PATH): 0, or the errno a spawn would fail with.
// A command started in a namespace is looked up here first, so that one that cannot start
// fails as it did without a namespace. Windows: always 0.
int program_start_error(const std::string& word);

// "unshare" or "none", for diagnostics.
std::string_view isolation_name(IsolationTool tool);

// Connecting to a pathname Unix-domain socket (the socket forwarder's way to its proxy).
// Windows: "not supported". The descriptor is close-on-exec and blocking. Errors: the
// system's text.
Result<int> connect_unix_socket(const std::string& path);
void close_socket(int fd);

}  // namespace sbx::platform
