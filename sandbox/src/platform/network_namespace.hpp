// Confining a command's network with the kernel: a network namespace of its own, holding
// only loopback. Linux builds one with bwrap when it is installed, else with unshare(2);
// Windows has no such thing and confines by the environment alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sbx::platform {

enum class IsolationTool {
    None,     // the command shares our network
    Bwrap,    // bwrap --unshare-net, the filesystem shared as it is
    Unshare,  // unshare(2) in the child before it execs (a user namespace too when not root)
};

// How a command is put into a network namespace.
struct NetworkIsolation {
    IsolationTool tool = IsolationTool::None;
    std::string bwrap;  // the bwrap program, for Bwrap
};

// What this host offers.
struct NamespaceSupport {
    // False where confinement by the environment is the design (Windows): nothing is tried
    // and nothing is said about it.
    bool applicable = false;
    // tool None while applicable: no namespace can be made here, for `reason`.
    NetworkIsolation isolation;
    std::string reason;
};

// Tries each way in turn (bwrap, then unshare) with a throw-away child, so that a way that
// is present but refused (user namespaces disabled, a bwrap that cannot run) is not chosen.
NamespaceSupport probe_network_namespace();

// Whether a command word names a program that can be started, found as posix_spawnp finds it
// (a word with "/" as it stands, else on our PATH): 0, or the errno a spawn would fail with.
// A command started through bwrap or the inner stage is looked up here first, so that one
// that cannot start fails as it did without a namespace. Windows: always 0.
int program_start_error(const std::string& word);

// "bwrap", "unshare" or "none", for diagnostics.
std::string_view isolation_name(IsolationTool tool);

// Listening and connecting on pathname Unix-domain sockets, which reach across network
// namespaces (abstract ones do not). Windows: "not supported". The listener is bound with
// mode 0600 and listens with the system's largest backlog; both descriptors are
// close-on-exec and blocking. Errors: the system's text.
Result<int> listen_unix_socket(const std::string& path);
Result<int> connect_unix_socket(const std::string& path);
void close_socket(int fd);

// A private directory for the proxy's sockets: mode 0700, a fresh name under the system's
// temporary folder ($TMPDIR or /tmp). Windows: "not supported".
Result<std::string> create_private_temp_directory(std::string_view prefix);
// Removes the files named and then the directory; what is already gone counts as removed.
void remove_socket_directory(const std::string& dir, const std::vector<std::string>& files);

}  // namespace sbx::platform
