// What the HTTP and SOCKS5 fronts share: the proxy's context, its one-line diagnostics, and
// the kind of I/O the runtime does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/matcher/matcher.hpp"
#include "log/decision_log.hpp"

namespace sbx::proxy {

// Built once per proxy process and shared by every connection of both fronts: the matcher is
// only read, the log orders its own writes, the session identifier and endpoints never change.
struct ProxyContext {
    std::shared_ptr<const core::DestinationMatcher> matcher;
    std::shared_ptr<log::DecisionLog> log;
    std::string session_id;
    // The proxy's own listening endpoints, never a destination.
    std::vector<boost::asio::ip::tcp::endpoint> own_endpoints;
};

// With a readiness-based reactor (epoll, kqueue) a socket can be waited on before a buffer is
// given to it. IOCP completes reads into buffers posted in advance.
#if defined(BOOST_ASIO_HAS_IOCP)
inline constexpr bool kReadinessWait = false;
#else
inline constexpr bool kReadinessWait = true;
#endif

// Writes one line to standard error, in one write so that lines of concurrent connections
// never interleave. Parts of a line can come from a client (a host, an error text): escaped,
// each diagnostic stays one line. `line` has no line end of its own.
void write_diagnostic(std::string_view line);

}  // namespace sbx::proxy
