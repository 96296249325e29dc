// Both ends of the proxy process's start line: the child writes it, the parent reads it.
#include "proxy/wire/handshake.hpp"

#include <vector>

#include "common/port.hpp"
#include "common/unicode.hpp"
#include "common/wtf8.hpp"
#include "core/logging/decision_record.hpp"

namespace sbx::proxy {

namespace {

// Splits at runs of Unicode White_Space.
std::vector<std::string_view> split_white_space(std::string_view s) {
    // Views into `s`, not copies: the tokens are valid only as long as the text behind `s`. For
    // "8080 1080" the space at 4 closes the token begun at 0, and the next begins at 5.
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < s.size()) {
        // Decoding moves `i` past the character, so its first byte is kept here: a token ends
        // before the space, however many bytes that takes.
        std::size_t at = i;
        char32_t c = text::decode_wtf8(s, i);
        // An invalid byte counts as token text, so it stays in the token for the port parser to
        // judge.
        bool space = c != text::kInvalidByte && text::is_white_space(c);
        if (space && start != std::string_view::npos) {
            tokens.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    // A last token with no space after it is still open here.
    if (start != std::string_view::npos) {
        tokens.push_back(s.substr(start));
    }
    return tokens;
}

// A port of the handshake line. A lone "+" has no digits to read, and says so.
Result<std::uint16_t, ProxyError> handshake_port(std::string_view token) {
    auto port = parse_port(token);
    if (!port) {
        const PortError error = port.error();
        return fail(ProxyError::startup(
            std::string(port_error_text(error == PortError::SignOnly ? PortError::Empty : error))));
    }
    return *port;
}

}  // namespace

std::string ready_line(core::ProxyPorts ports) {
    return "OK " + std::to_string(ports.http_port) + " " + std::to_string(ports.socks_port) + "\n";
}

std::string failure_line(std::string_view error_text) {
    return "ERR " + core::sanitize_token(error_text) + "\n";
}

Result<core::ProxyPorts, ProxyError> parse_handshake_line(std::string_view line) {
    // A bare "OK" or "ERR" lacks the space its prefix needs and ends in the general error below.
    std::string_view t = text::trim(line);
    if (t.starts_with("OK ")) {
        std::vector<std::string_view> tokens = split_white_space(t.substr(3));
        if (!tokens.empty()) {
            core::ProxyPorts ports;
            auto http = handshake_port(tokens[0]);
            if (!http) {
                return fail(std::move(http).error());
            }
            ports.http_port = *http;
            // With one port, `socks_port` keeps its default; tokens after the second are ignored.
            // A bad second port fails the whole line, even if the first was good.
            if (tokens.size() >= 2) {
                auto socks = handshake_port(tokens[1]);
                if (!socks) {
                    return fail(std::move(socks).error());
                }
                ports.socks_port = *socks;
            }
            return ports;
        }
    } else if (t.size() > 3 && t.starts_with("ERR ")) {
        return fail(ProxyError::startup(core::sanitize_token(t.substr(4))));
    }
    return fail(ProxyError::startup("proxy startup handshake failed"));
}

}  // namespace sbx::proxy
