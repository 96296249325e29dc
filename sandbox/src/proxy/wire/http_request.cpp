// Request targets read (Boost.URL) and the upstream request head built from them.
#include "proxy/wire/http_request.hpp"

#include <utility>

#include <boost/url/parse.hpp>
// Boost.URL is used header-only; its compiled part lives in this one translation unit.
#include <boost/url/src.hpp>

#include "common/ascii.hpp"
#include "common/port.hpp"
#include "common/unicode.hpp"

namespace sbx::proxy {

namespace {

// A port of the request target, with the integer reader's message on failure.
Result<std::uint16_t, ProxyError> target_port(std::string_view text) {
    auto port = parse_port(text);
    if (!port) {
        return fail(ProxyError::request(std::string(port_error_text(port.error()))));
    }
    return *port;
}

bool is_visible_ascii_or_tab(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) {
            return false;
        }
    }
    return true;
}

// A path (and query) that can stand in a request line: it starts with "/" and holds no white
// space, control character or "#". Characters that strict URI grammar wants escaped but that
// clients send as they are ("|", "{", quotes, UTF-8) pass, as they always have.
bool is_request_path(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || c == '#') {
            return false;
        }
    }
    return true;
}

// The path and query that follow an absolute form's authority (from its "/" or "?"), as
// origin form would carry them: the fragment dropped, "/" put before a bare query or nothing.
std::string path_after_authority(std::string_view rest) {
    std::string out(rest.substr(0, rest.find('#')));
    if (out.empty() || out.front() == '?') {
        out.insert(0, "/");
    }
    return out;
}

}  // namespace

Result<HostPort, ProxyError> split_host_port(std::string_view text, std::uint16_t default_port) {
    std::string_view s = text::trim(text);
    if (auto at = s.rfind('@'); at != std::string_view::npos) {
        s = s.substr(at + 1);
    }
    if (s.empty()) {
        return HostPort{std::string(), default_port};
    }
    if (s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) {
            return fail(ProxyError::request("invalid IPv6 host"));
        }
        HostPort out{std::string(s.substr(1, close - 1)), default_port};
        std::string_view rest = s.substr(close + 1);
        if (!rest.empty() && rest.front() == ':') {
            auto port = target_port(rest.substr(1));
            if (!port) {
                return fail(std::move(port).error());
            }
            out.port = *port;
        }
        return out;
    }
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) {
        return HostPort{std::string(s), default_port};
    }
    std::string_view port_text = s.substr(colon + 1);
    for (char c : port_text) {
        if (!ascii::is_digit(c)) {
            return HostPort{std::string(s), default_port};
        }
    }
    auto port = target_port(port_text);
    if (!port) {
        return fail(std::move(port).error());
    }
    return HostPort{std::string(s.substr(0, colon)), *port};
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    out.append(":").append(std::to_string(port));
    return out;
}

std::optional<std::string> target_authority(std::string_view target) {
    if (target.empty() || target.front() == '/' || target == "*") {
        return std::nullopt;
    }
    if (target.find("://") == std::string_view::npos) {
        // Authority form, as CONNECT sends it: the whole target names the destination.
        return std::string(target);
    }
    auto url = boost::urls::parse_uri(target);
    if (!url || !url->has_authority()) {
        return std::nullopt;
    }
    return std::string(url->encoded_authority());
}

Result<RequestTarget, ProxyError> request_target(const RequestHead& request) {
    std::string_view target = request.target();
    RequestTarget out;
    out.scheme = "http";
    out.path = "/";
    std::optional<std::string> authority;

    if (!target.empty() && target.front() == '/') {
        out.path = std::string(target);
    } else if (target == "*") {
        out.path = "*";
    } else if (auto sep = target.find("://"); sep != std::string_view::npos) {
        // Only the scheme and the authority are read as a URI. The path is taken as origin
        // form takes it (checked with it in forward_request), so that both forms, and HTTP/2,
        // accept the same paths: strict URI grammar refuses "|", "{" or UTF-8 that clients
        // send unescaped.
        const std::size_t end = target.find_first_of("/?#", sep + 3);
        auto url = boost::urls::parse_uri(target.substr(0, end));
        if (!url) {
            return fail(ProxyError::request(url.error().message()));
        }
        out.scheme = std::string(url->scheme());
        if (url->has_authority()) {
            authority = std::string(url->encoded_authority());
        }
        out.path = path_after_authority(end == std::string_view::npos ? std::string_view()
                                                                      : target.substr(end));
    } else {
        authority = std::string(target);
    }

    if (!authority) {
        auto host = request.find(http::field::host);
        if (host == request.end()) {
            return fail(ProxyError::request("missing host header"));
        }
        if (!is_visible_ascii_or_tab(host->value())) {
            return fail(ProxyError::request("failed to convert header to a str"));
        }
        authority = std::string(host->value());
    }

    std::uint16_t default_port = out.scheme == "https" ? 443 : 80;
    auto split = split_host_port(*authority, default_port);
    if (!split) {
        return fail(std::move(split).error());
    }
    out.host = std::move(split->host);
    out.port = split->port;
    return out;
}

Result<RequestHead, ProxyError> forward_request(const RequestHead& request,
                                                const RequestTarget& target) {
    std::string authority = join_host_port(target.host, target.port);
    // The authority and the path are checked apart: a host holding "/", "?" or "#" must not
    // turn part of itself into the path of a URI that still parses.
    if (auto a = boost::urls::parse_authority(authority); !a) {
        return fail(ProxyError::request(a.error().message()));
    }
    // "OPTIONS *" asks about the server as a whole: the asterisk is its whole target.
    bool asterisk = target.path == "*";
    if (!asterisk && !is_request_path(target.path)) {
        return fail(ProxyError::request("invalid uri character"));
    }
    if (!is_visible_ascii_or_tab(authority)) {
        return fail(ProxyError::request("failed to parse header value"));
    }

    RequestHead out;
    out.method_string(request.method_string());
    out.target(target.path);
    out.version(11);
    // Every line goes on, repeated names included, each name's values in the order the client
    // sent them; the destination's authority stands where the client's first Host line stood.
    bool host_written = false;
    for (const auto& field : request) {
        std::string_view name = field.name_string();
        if (ascii::iequals(name, "proxy-authorization") ||
            ascii::iequals(name, "proxy-connection")) {
            continue;
        }
        if (ascii::iequals(name, "host")) {
            if (!host_written) {
                out.insert(http::field::host, authority);
                host_written = true;
            }
            continue;
        }
        out.insert(name, field.value());
    }
    if (!host_written) {
        out.insert(http::field::host, authority);
    }
    return out;
}

}  // namespace sbx::proxy
