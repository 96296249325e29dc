// An HTTP/2 request head as the HTTP/1.1 head the proxy already judges and forwards, so that
// a request takes the same road whichever protocol carried it. Pure: the HTTP/2 session
// hands over the fields the library decoded, in the order they arrived.
#pragma once

#include <span>
#include <string>

#include "common/result.hpp"
#include "proxy/wire/http_request.hpp"
#include "proxy/wire/proxy_error.hpp"

namespace sbx::proxy {

// One decoded header field of an HTTP/2 request, pseudo-header fields (":method") included.
struct Http2Field {
    std::string name;
    std::string value;
};

// The HTTP/1.1 head of a complete HTTP/2 request head (RFC 9113 section 8.3.1 read backwards):
// - ":method" with ":scheme" and ":path" becomes the request line, in absolute form
//   ("scheme://authority/path") when ":authority" is there, as a client talking to a proxy
//   writes it, else in origin form with the client's own "host" field;
// - "CONNECT" carries ":method" and ":authority" only (section 8.5) and becomes
//   "CONNECT authority";
// - "host" is the ":authority" when there is one; a "host" field naming something else is
//   refused (section 8.3.1);
// - "cookie" fields, which HTTP/2 lets a client split, are joined with "; " (section 8.2.3);
// - "te: trailers" is dropped, being meant for this hop only;
// - a request that goes on with DATA (`has_body`, the HEADERS frame did not end the stream)
//   and names no length is sent upstream chunked.
// Malformed heads are refused (section 8.1.1; the session resets such a stream): unknown or
// repeated pseudo-header fields, one after a regular field, a missing one, a CONNECT with
// ":scheme" or ":path", connection-specific fields (section 8.2.2), names with upper-case or
// non-token characters, values with a control character other than the tab (section 8.2.1
// forbids NUL, CR and LF; HTTP/1.1 the others) or with white space at either end, and
// ":authority" or ":path" texts that could not stand in a request line.
Result<RequestHead, ProxyError> http1_request_head(std::span<const Http2Field> fields,
                                                   bool has_body);

}  // namespace sbx::proxy
