// Plain forwarding: one request judged, sent to its origin, and the answer streamed back.
#pragma once

#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "proxy/server/context.hpp"
#include "proxy/server/http_exchange.hpp"
#include "proxy/server/upstream.hpp"
#include "proxy/wire/http_request.hpp"

namespace sbx::proxy {

// The proxy's own answer to a request it does not pass on (refused, malformed, unreachable).
using Refusal = http::response<http::string_body>;

// A plain request admitted: the head that goes upstream and a connection to the judged origin.
struct ForwardStart {
    RequestHead outgoing;
    tcp::socket upstream;
};

// The judging half of plain forwarding, the same for every protocol a request arrives in:
// target, scheme, decision and record, the outgoing head, and the upstream connection; or the
// answer that refuses the request instead.
boost::asio::awaitable<std::variant<Refusal, ForwardStart>> open_forward(const RequestHead& head,
                                                                         const ProxyContext& ctx);

// Whether the client is still watched for a hang-up once the answer has started, so that a
// client that goes away mid-answer ends the exchange. Readiness-based I/O waits for a hang-up
// without a read in flight. Completion-based I/O (IOCP) must post a read in advance, and
// Windows lets one read and one write be outstanding on a socket at once; under Wine such a
// read held up the relay's writes of the body to the same socket until the client gave up,
// so there the watch ends when the answer starts.
bool watch_through_answer(bool readiness_wait, bool under_wine);

// Whether the connection goes on with its next request after this exchange.
enum class Next { KeepGoing, Close };

// Forwards the request whose head `parser` has read (framing already settled), or answers it
// itself (refused, unreachable, malformed), and streams the answer to the client.
boost::asio::awaitable<Next> forward(boost::asio::ip::tcp::socket& client,
                                     boost::beast::flat_buffer& buffer, RequestParser& parser,
                                     const ProxyContext& ctx);

}  // namespace sbx::proxy
