// Upstream connections: the addresses behind a destination and a TCP stream to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/matcher/decision.hpp"
#include "core/matcher/ip_address.hpp"

namespace sbx::proxy {

using tcp = boost::asio::ip::tcp;

// What the system resolver says of a destination: its addresses, duplicates dropped, in the
// resolver's order, and the name that answered (its canonical name: the name a search list
// made of a short one, or the end of a CNAME chain). A literal is its own answer, with no
// query and no name.
struct Resolution {
    std::vector<core::IpAddress> addresses;
    std::string answered_name;
};

// Resolves on threads reserved for blocking work. Never fails: a name that does not resolve
// gives no addresses.
boost::asio::awaitable<Resolution> resolve_addresses(std::string host, std::uint16_t port);

// Whether the system resolver would look up exactly this text. Resolvers read more into a name
// than the policy does: a backslash escapes the next character or starts a decimal escape
// ("ev\\il", "\\101"), a "%" a zone, and white space or control characters end or bend the
// name; bytes beyond ASCII are decoded through a code page and mapped as international names
// (Windows drops a soft hyphen, 0xAD). Only ASCII letters and digits, "-", "_" and "." pass
// (international names travel as A-labels, "xn--..."); an empty text does not.
bool resolvable_name(std::string_view host);

// The flags of the lookup for a name: the service as a number, the canonical name asked for,
// and on Windows no international-name encoding, so that what is looked up is byte for byte
// what was judged.
int lookup_flags();

// Connects to the given addresses one after another, in order, and returns the first stream
// that connects. Only addresses the policy has judged are ever passed here, so what is
// connected is what was checked. An address and port among `own_endpoints` (the proxy's own
// listeners) is refused without connecting, as a refused connection: a proxy that forwarded to
// itself would loop until it ran out of descriptors. All failed: the last attempt's error; an
// empty list: an invalid-argument error whose text is "could not resolve to any address".
boost::asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> connect_target(
    std::span<const core::IpAddress> addresses, std::uint16_t port,
    std::span<const tcp::endpoint> own_endpoints = {});

// The display text of an I/O error: the system's message followed by " (os error {code})"
// for system errors, the library's or our own text otherwise.
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace sbx::proxy
