// Where a message's body ends, settled before it goes on, and how a response head goes on to
// the client.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include "common/result.hpp"

namespace sbx::proxy {

namespace http = boost::beast::http;

// Makes sure the next hop finds the end of a message's body where the proxy finds it: one
// Transfer-Encoding line whose codings hold "chunked" once, as the last (a request must end
// in it; a response without it runs to the end of the connection), and no Content-Length
// beside it; or Content-Length lines that all agree, which go on as that one length. Anything
// else could be read two ways and must not be passed on. The error is the HTTP library's own
// (bad Transfer-Encoding, bad or multiple Content-Length).
boost::system::error_code settle_framing(http::fields& fields, bool request);

// Whether settle_framing (or the parser) refused a message for its framing: from an origin,
// a fault of the origin's (502), not of the exchange.
bool is_framing_error(const boost::system::error_code& ec);

// How a final response head goes on to the client. Answers to HEAD and 1xx, 204 and 304
// answers end with their head, whatever framing they name (RFC 9112 section 6.3); any other
// must frame its body one way (settle_framing, whose error this returns). An HTTP/1.0 client
// cannot read chunks: it gets the body raw, ended by closing. The connection goes on only
// when the client and the origin both keep it and the body does not run to the origin's end
// of the connection (`runs_to_eof`, the parser's need_eof), and never after 101. The head is
// edited to say what the proxy will do.
struct ResponsePlan {
    bool bodiless = false;
    bool keep = false;
};
Result<ResponsePlan, boost::system::error_code> plan_response(
    http::response<http::buffer_body>& res, bool head_request, unsigned client_version,
    bool client_keep_alive, bool runs_to_eof);

}  // namespace sbx::proxy
