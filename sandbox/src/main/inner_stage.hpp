// The Linux-only stages of a kernel-confined run: the socket forwarder and the inner stage,
// the first program inside the command's network namespace.
#pragma once

#include <vector>

#include "common/result.hpp"
#include "main/cli.hpp"
#include "proxy/process/socket_forwarder.hpp"

namespace sbx {

// The forwarder options as routes: the HTTP one (both of its options required), and the
// SOCKS5 one when its socket is given (then its port is required). Error: the text that
// follows "Error: ".
Result<std::vector<proxy::ForwardRoute>> forward_routes(const Cli& cli);

// --run-linux-inner --linux-network-mode proxy|deny [forwarder options] -- COMMAND...
// In proxy mode it starts the socket forwarder first; then it runs the command with its own
// environment and working directory, passes interrupts on to it, and returns its exit
// status unchanged. Errors: "Error: …" on standard error and 1.
int run_linux_inner(const Cli& cli);

}  // namespace sbx
