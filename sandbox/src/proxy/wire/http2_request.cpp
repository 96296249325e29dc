// HTTP/2 request fields turned into the HTTP/1.1 head the proxy judges.
#include "proxy/wire/http2_request.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/ascii.hpp"

namespace sbx::proxy {

namespace {

Failure<ProxyError> malformed(std::string message) {
    return fail(ProxyError::request(std::move(message)));
}

bool is_tchar(char c) {
    return ascii::is_alnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// RFC 9113 section 8.2.1: lower case only, field-name characters only.
bool is_field_name(std::string_view s) {
    return is_token(s) &&
           std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A value that means the same to the HTTP/1.1 origin it goes on to: RFC 9113 section 8.2.1
// forbids only NUL, CR and LF, but HTTP/1.1 allows no control character but the tab (RFC 9110
// section 5.5), and parsers differ on what the others mean (white space, the end of a field).
// No space or tab at either end.
bool is_field_value(std::string_view s) {
    auto control = [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    };
    if (std::any_of(s.begin(), s.end(), control)) {
        return false;
    }
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

// A Content-Length value an HTTP/1.1 parser reads as the same number: digits only, within
// 64 bits.
bool is_length(std::string_view s) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size() &&
           ascii::is_digit(s.front());
}

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(std::string_view s) {
    return !s.empty() && ascii::is_alpha(s.front()) && std::all_of(s.begin(), s.end(), [](char c) {
        return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.';
    });
}

// The characters of an RFC 3986 authority (user information, host with IP literals, port):
// nothing that would end it inside a request line ("/", "?", "#", white space, controls).
// Whether it names a destination is for split_host_port to say, as for HTTP/1.
bool is_authority(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return ascii::is_alnum(c) ||
               std::string_view("-._~%!$&'()*+,;=:@[]").find(c) != std::string_view::npos;
    });
}

// A path and query that can stand in a request line after an authority.
bool is_path(std::string_view s) {
    return !s.empty() && s.front() == '/' && std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7f && c != '#';
    });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii::to_lower(x) == ascii::to_lower(y);
           });
}

// Fields that describe one HTTP/1 connection and have no meaning on an HTTP/2 stream.
bool is_connection_specific(std::string_view name) {
    return name == "connection" || name == "proxy-connection" || name == "keep-alive" ||
           name == "transfer-encoding" || name == "upgrade";
}

struct Pseudo {
    std::optional<std::string_view> method, scheme, authority, path;
};

}  // namespace

Result<RequestHead, ProxyError> http1_request_head(std::span<const Http2Field> fields,
                                                   bool has_body) {
    Pseudo pseudo;
    bool regular_seen = false;
    std::optional<std::string_view> host;
    bool length_seen = false;

    for (const auto& f : fields) {
        std::string_view name = f.name;
        if (!name.empty() && name.front() == ':') {
            if (regular_seen) {
                return malformed("pseudo-header field after a regular field");
            }
            std::optional<std::string_view>* slot = nullptr;
            if (name == ":method") {
                slot = &pseudo.method;
            } else if (name == ":scheme") {
                slot = &pseudo.scheme;
            } else if (name == ":authority") {
                slot = &pseudo.authority;
            } else if (name == ":path") {
                slot = &pseudo.path;
            } else {
                return malformed("pseudo-header field not allowed in a request");
            }
            if (*slot) {
                return malformed("repeated pseudo-header field");
            }
            *slot = f.value;
            continue;
        }
        regular_seen = true;
        if (!is_field_name(name) || !is_field_value(f.value)) {
            return malformed("invalid header field");
        }
        if (is_connection_specific(name) || (name == "te" && f.value != "trailers")) {
            return malformed("connection-specific header field");
        }
        if (name == "host") {
            if (host) {
                return malformed("repeated host header field");
            }
            host = f.value;
        }
        if (name == "content-length") {
            // One length, in digits, that fits: the framing the origin reads is the one
            // judged here.
            if (length_seen || !is_length(f.value)) {
                return malformed("invalid content-length");
            }
            length_seen = true;
        }
    }

    if (!pseudo.method) {
        return malformed("missing :method");
    }
    if (!is_token(*pseudo.method)) {
        return malformed("invalid :method");
    }
    bool connect = *pseudo.method == "CONNECT";
    if (pseudo.authority && !is_authority(*pseudo.authority)) {
        return malformed("invalid :authority");
    }
    if (pseudo.authority && host && !equals_ignoring_case(*pseudo.authority, *host)) {
        return malformed("host header field differs from :authority");
    }

    RequestHead head;
    head.version(11);
    head.method_string(*pseudo.method);
    if (connect) {
        if (pseudo.scheme || pseudo.path) {
            return malformed("CONNECT with :scheme or :path");
        }
        if (!pseudo.authority) {
            return malformed("CONNECT without :authority");
        }
        head.target(*pseudo.authority);
    } else {
        if (!pseudo.scheme || !pseudo.path) {
            return malformed("missing :scheme or :path");
        }
        if (!is_scheme(*pseudo.scheme)) {
            return malformed("invalid :scheme");
        }
        // RFC 9113 section 8.3.1: "*" is the path of a server-wide OPTIONS request only.
        bool asterisk = *pseudo.path == "*" && *pseudo.method == "OPTIONS";
        if (!asterisk && !is_path(*pseudo.path)) {
            return malformed("invalid :path");
        }
        if (pseudo.authority && !asterisk) {
            head.target(std::string(*pseudo.scheme) + "://" + std::string(*pseudo.authority) +
                        std::string(*pseudo.path));
        } else {
            head.target(*pseudo.path);
        }
    }
    if (pseudo.authority) {
        head.set(http::field::host, *pseudo.authority);
    }

    bool cookie_joined = false;
    for (const auto& f : fields) {
        std::string_view name = f.name;
        if (name.front() == ':' || name == "te" || (name == "host" && pseudo.authority)) {
            continue;
        }
        if (name == "cookie") {
            // All crumbs go on as one field where the first stood.
            if (!cookie_joined) {
                std::string cookie;
                for (const auto& c : fields) {
                    if (c.name == "cookie" && !c.value.empty()) {
                        cookie.append(cookie.empty() ? "" : "; ").append(c.value);
                    }
                }
                cookie_joined = true;
                head.insert(http::field::cookie, cookie);
            }
            continue;
        }
        head.insert(name, f.value);
    }
    if (has_body && !connect && !length_seen) {
        head.set(http::field::transfer_encoding, "chunked");
    }
    return head;
}

}  // namespace sbx::proxy
