// Boost.URL's parse results trip GCC's -Wnull-dereference inside the library's own inlined
// code (false positives on its variant storage); nothing of ours is hidden by this.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "proxy/http_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>
// Boost.URL is used header-only; its compiled part lives in this one translation unit.
#include <boost/url/src.hpp>

#include "common/ascii.hpp"
#include "common/port.hpp"
#include "common/unicode.hpp"
#include "core/logging/decision_record.hpp"

namespace sbx::net {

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

boost::system::error_code settle_framing(http::fields& fields, bool request) {
    auto codings_lines = fields.equal_range(http::field::transfer_encoding);
    auto length_lines = fields.equal_range(http::field::content_length);
    bool has_codings = codings_lines.first != codings_lines.second;
    bool has_length = length_lines.first != length_lines.second;

    if (has_codings) {
        // Two lines may be joined by the next hop and taken one at a time by the proxy, and a
        // length beside the codings is one more way to read the same bytes.
        if (std::next(codings_lines.first) != codings_lines.second || has_length) {
            return http::error::bad_transfer_encoding;
        }
        // The HTTP library's parser and serializer read the codings up to the first flaw
        // and ignore the rest, where the next hop may read on: only a list without a flaw
        // (coding parameters count as one) reads one way.
        std::string_view value = codings_lines.first->value();
        if (!http::validate_list(http::opt_token_list{value})) {
            return http::error::bad_transfer_encoding;
        }
        http::token_list codings{value};
        std::size_t count = 0;
        std::size_t chunked = 0;
        bool chunked_last = false;
        for (auto coding : codings) {
            ++count;
            chunked_last = ascii::iequals(coding, "chunked");
            chunked += chunked_last ? 1 : 0;
        }
        bool sound = count > 0 && (chunked == 0 ? !request : chunked == 1 && chunked_last);
        return sound ? boost::system::error_code{} : http::error::bad_transfer_encoding;
    }

    if (has_length) {
        std::optional<std::uint64_t> length;
        std::size_t values = 0;
        for (auto it = length_lines.first; it != length_lines.second; ++it) {
            std::string_view value = it->value();
            http::opt_token_list entries{value};
            // Each comma stands between two entries: an empty entry ("5,") is no length.
            auto commas = std::count(value.begin(), value.end(), ',');
            auto expected = static_cast<std::size_t>(commas) + 1;
            if (!http::validate_list(entries)) {
                return http::error::bad_content_length;
            }
            for (auto entry : entries) {
                std::uint64_t v = 0;
                auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), v);
                if (ec != std::errc() || end != entry.data() + entry.size()) {
                    return http::error::bad_content_length;
                }
                if (length && *length != v) {
                    return http::error::multiple_content_length;
                }
                length = v;
                --expected;
                ++values;
            }
            if (expected != 0) {
                return http::error::bad_content_length;
            }
        }
        if (values > 1) {
            fields.set(http::field::content_length, std::to_string(*length));
        }
    }
    return {};
}

Result<ResponsePlan, boost::system::error_code> plan_response(
    http::response<http::buffer_body>& res, bool head_request, unsigned client_version,
    bool client_keep_alive, bool runs_to_eof) {
    ResponsePlan plan;
    const unsigned status = res.result_int();
    plan.bodiless = head_request || status / 100 == 1 || status == 204 || status == 304;
    if (!plan.bodiless) {
        if (auto ec = settle_framing(res, false)) {
            return fail(ec);
        }
    }
    plan.keep = client_keep_alive && res.keep_alive() && !runs_to_eof && status != 101;
    if (client_version < 11 && res.chunked()) {
        res.chunked(false);
        plan.keep = false;
    }
    if (!plan.keep && res.keep_alive()) {
        res.keep_alive(false);
    }
    return plan;
}

std::string block_text(std::string_view host, std::uint16_t port, DecisionReason reason,
                       const std::optional<std::string>& matched_rule) {
    std::string out = "Blocked by sandbox network policy\n";
    out += "Destination: ";
    out += sanitize_token(host);
    out += ':';
    out += std::to_string(port);
    out += "\nReason: ";
    out += reason_text(reason);
    out += '\n';
    if (matched_rule) {
        out += "Matched rule: ";
        out += sanitize_token(*matched_rule);
        out += '\n';
    }
    return out;
}

http::response<http::string_body> text_response(http::status status, std::string text) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain");
    res.set(http::field::date, http_date(std::chrono::system_clock::now()));
    res.body() = std::move(text);
    res.prepare_payload();
    return res;
}

http::response<http::string_body> block_response(std::string_view host, std::uint16_t port,
                                                 DecisionReason reason,
                                                 const std::optional<std::string>& matched_rule) {
    return text_response(http::status::forbidden, block_text(host, port, reason, matched_rule));
}

std::string http_date(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const auto secs = floor<seconds>(when - day).count();
    static constexpr std::array<const char*, 7> weekdays{"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  weekdays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                  months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    return buf;
}

bool is_framing_error(const boost::system::error_code& ec) {
    return ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
           ec == http::error::multiple_content_length;
}

bool starts_like_http2_preface(std::string_view first_bytes) {
    static constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (first_bytes.empty()) {
        return false;
    }
    auto n = std::min(first_bytes.size(), preface.size());
    return first_bytes.substr(0, n) == preface.substr(0, n);
}

}  // namespace sbx::net
