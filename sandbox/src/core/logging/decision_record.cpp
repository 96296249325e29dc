// The decision log's JSON records, built as pure functions of what they say.
#include "core/logging/decision_record.hpp"

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "core/logging/json_text.hpp"
#include "core/logging/timestamp.hpp"

namespace sbx::core {

namespace {

bool is_token_char(unsigned char c) {
    // Separators are not in the set, so a host cannot add a ":" or "/" of its own to the logged
    // URL: "::1" becomes "__1".
    return ascii::is_alnum(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_';
}

// Needs a non-empty text, since it reads the first byte. The result never exceeds what is left, so
// the caller can remove that many bytes.
std::size_t utf8_length(std::string_view s) {
    auto b = static_cast<unsigned char>(s[0]);
    // Only a guess from the lead byte. A stray continuation byte such as 0x80 also gets 2 here,
    // and the validity check below brings it back to 1.
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (n > 1 && (n > s.size() || !text::is_valid_utf8(s.substr(0, n)))) {
        return 1;
    }
    return n;
}

std::string pid_json(const RecordOrigin& origin) {
    return origin.pid ? std::to_string(*origin.pid) : std::string("null");
}

}  // namespace

std::string sanitize_token(std::string_view text) {
    if (text.empty()) {
        // Reached for a host such as "...", which log_host reduces to nothing; the URL then still
        // has a host part.
        return "_";
    }
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text[0]);
        out.push_back(is_token_char(c) ? static_cast<char>(c) : '_');
        // One "_" per character, not per byte; a stray byte counts as one character.
        text.remove_prefix(utf8_length(text));
    }
    return out;
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Testing single bytes is enough for UTF-8 text, as every byte of a multi-byte character
        // is 0x80 or above. A line feed becomes \x0a.
        if (c < 0x20 || c == 0x7F) {
            out.append("\\x");
            ascii::append_hex_byte(out, c);
        } else if (c == '\\') {
            out.append("\\\\");
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string log_host(std::string_view host) {
    std::string_view s = text::trim(host);
    // The last "@" ends the user information, because a password may hold one: "u:p@ss@Host:80"
    // leaves "Host:80".
    if (std::size_t at = s.rfind('@'); at != std::string_view::npos) {
        s = s.substr(at + 1);
    }
    if (!s.empty() && s.front() == '[') {
        if (std::size_t rb = s.find(']'); rb != std::string_view::npos) {
            // Takes what lies between the brackets and drops any port after them: "[::1]:443"
            // gives "::1".
            s = s.substr(1, rb - 1);
        }
    } else if (std::size_t colon = s.rfind(':'); colon != std::string_view::npos &&
                                                 s.find(':') == colon &&
                                                 ascii::all_digits(s.substr(colon + 1))) {
        // Only a single ":" can introduce a port: a bare IPv6 address such as "::1" (as
        // the SOCKS5 front end hands it over) keeps its last group.
        s = s.substr(0, colon);
    }
    s = text::trim(s);
    // Runs after the port is gone, since the dots may stand before it: "Example.COM.:443" becomes
    // "Example.COM." and ends as "example.com".
    while (!s.empty() && s.back() == '.') {
        s.remove_suffix(1);
    }
    return text::to_lower(s);
}

std::string decision_record(const RecordOrigin& origin, std::string_view protocol,
                            std::string_view host, std::uint16_t port,
                            std::span<const IpAddress> addresses, const PolicyDecision& decision,
                            TextDigest digest) {
    std::string port_text = std::to_string(port);
    std::string host_token = sanitize_token(log_host(host));
    std::string url;
    url.append(protocol).append("://").append(host_token).append(":").append(port_text);
    // Uses the host exactly as received, so the hashes tell apart spellings such as "Example.com"
    // and "example.com" that share one readable token.
    std::string exact_url;
    exact_url.append(protocol).append("://").append(host).append(":").append(port_text);

    JsonObjectWriter w;
    w.string("timestamp", rfc3339_utc(origin.time));
    w.string("session_id", origin.session_id);
    w.raw("pid", pid_json(origin));
    w.string("url", url);
    w.string("url_hash", digest(exact_url));
    w.string("host", host_token);
    w.string("host_hash", digest(host));
    w.raw("port", port_text);
    w.string("protocol", protocol);
    w.begin_array("resolved_ips");
    // Addresses are logged only as digests, in the order given; an empty span leaves an empty
    // array.
    for (const auto& a : addresses) {
        w.array_string(digest(to_string(a)));
    }
    w.end_array();
    w.string("decision", decision.allowed ? "allow" : "deny");
    w.string("reason", wire_name(decision.reason));
    if (decision.matched_rule) {
        w.string("matched_rule", sanitize_token(*decision.matched_rule));
        w.string("matched_rule_hash", digest(*decision.matched_rule));
    } else {
        // Both keys are written even without a rule, so the record's set of fields stays the same.
        w.raw("matched_rule", "null");
        w.raw("matched_rule_hash", "null");
    }
    return std::move(w).finish();
}

std::string debug_record(const RecordOrigin& origin, std::string_view message) {
    JsonObjectWriter w;
    // Decision records have no "event" field, so this one tells the two kinds of line apart.
    w.string("event", "debug");
    w.string("timestamp", rfc3339_utc(origin.time));
    w.string("session_id", origin.session_id);
    w.raw("pid", pid_json(origin));
    w.string("message", message);
    return std::move(w).finish();
}

}  // namespace sbx::core
