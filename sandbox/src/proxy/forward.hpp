// Plain forwarding: one request judged, sent to its origin, and the answer streamed back.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "proxy/context.hpp"
#include "proxy/http_request.hpp"
#include "proxy/upstream.hpp"

namespace sbx::net {

// Reads a request's head first and its body piece by piece, as it is forwarded.
using RequestParser = http::request_parser<http::buffer_body>;

// Body pieces of forwarded requests and responses.
inline constexpr std::size_t kBodyChunk = 64 * 1024;

// Beast reads a body through the parser's buffer, each receive at most what that buffer has
// room for; left at the size of the head, that is one system call per few hundred bytes of
// body. Before a body that is not all in the buffer yet, the buffer gets room for a piece.
template <class Parser>
void make_room_for_body(boost::beast::flat_buffer& buffer, const Parser& parser) {
    const auto remaining = parser.content_length_remaining();
    if (!parser.is_done() && (!remaining || *remaining > buffer.size())) {
        buffer.reserve(kBodyChunk);
    }
}

// Reads an origin's answer: its head first, then its body piece by piece.
using ResponseParser = http::response_parser<http::buffer_body>;

// Passes an origin's interim answer on to the client, or not; false when the client can no
// longer be written to.
using InterimSink =
    std::function<boost::asio::awaitable<bool>(http::response<http::buffer_body>& interim)>;

// Reads an origin's answer up to its final head, each head into a fresh `parser` with HTTP/1's
// head limit and no body for an answer to HEAD. Every interim answer on the way (1xx, any
// number of them) goes to `interim`; 101 is no interim answer, as HTTP ends on the connection
// with it. A false from `interim` ends the reading with operation_aborted.
boost::asio::awaitable<boost::system::error_code> read_final_head(
    tcp::socket& upstream, boost::beast::flat_buffer& buffer, std::optional<ResponseParser>& parser,
    bool head_request, const InterimSink& interim);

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

}  // namespace sbx::net
