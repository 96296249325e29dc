/*
 * Appends one JSON line per network decision or debug message to a log file. Opening yields a log
 * object even when no path is given or the file cannot be opened; it then holds no file and the
 * record functions return at once, so callers need no check of their own. Each record is built
 * completely in memory and then appended under a mutex. In decision records, hosts and matched
 * rules appear as reduced tokens beside SHA-256 digests of their full text, and resolved addresses
 * as digests alone.
 */
#include "network/logging/decision_log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "network/logging/json_text.hpp"
#include "network/logging/timestamp.hpp"
#include "platform/append_file.hpp"
#include "platform/console.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"

namespace sbx::net {

class DecisionLog {
  public:
    struct File {
        std::mutex lock;  // orders this process's records; other processes rely on append
        platform::AppendFile file;
    };

    std::string session_id;
    std::optional<std::uint32_t> pid;
    std::unique_ptr<File> file;  // none: every record is dropped
};

namespace {

bool is_token_char(unsigned char c) {
    return ascii::is_alnum(static_cast<char>(c)) || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

// Byte length of the character at the front of s, which must not be empty. The lead byte proposes
// a length and the bytes are then validated; a stray continuation byte or a cut-off or malformed
// sequence counts as 1, so a caller that removes this many bytes keeps advancing and stays within
// the text.
std::size_t utf8_length(std::string_view s) {
    auto b = static_cast<unsigned char>(s[0]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (n > 1 && (n > s.size() || !text::is_valid_utf8(s.substr(0, n)))) {
        return 1;
    }
    return n;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The last component of a path, with the path rules of the product's home system: both
// separators count, "." components are skipped, and a path that ends in "..", a root or
// a bare drive has none.
std::optional<std::string_view> last_component(std::string_view path) {
    // Each pass examines one component from the end, and only "." leads to another pass. For
    // "logs/a.txt/./" the first pass finds ".", path shrinks to "logs/a.txt/", and the second pass
    // returns "a.txt".
    for (;;) {
        while (!path.empty() && is_separator(path.back())) {
            path.remove_suffix(1);
        }
        if (path.empty()) {
            return std::nullopt;
        }
        std::size_t start = path.size();
        while (start > 0 && !is_separator(path[start - 1])) {
            --start;
        }
        std::string_view name = path.substr(start);
        if (start == 0 && name.size() >= 2 && name[1] == ':' &&
            ascii::is_alpha(name[0])) {
            name.remove_prefix(2);  // "C:name" is a name relative to a drive
            if (name.empty()) {
                return std::nullopt;
            }
        }
        if (name == "..") {
            return std::nullopt;
        }
        if (name == ".") {
            if (start == 0) {
                return std::nullopt;
            }
            path = path.substr(0, start);
            continue;
        }
        return name;
    }
}

// The result goes into the record unquoted, so the field is a JSON number or null, not a string.
std::string pid_json(const DecisionLog& log) {
    return log.pid ? std::to_string(*log.pid) : std::string("null");
}

// Requires log.file to be set. The line feed is added before the single append, so that a record
// and its end reach the file together. A failure is reported on stderr and the record is lost; the
// caller is not told.
void write_record(DecisionLog& log, std::string line) {
    line.push_back('\n');
    // Declared outside the try block so that the lock is still held during the append below.
    std::unique_lock<std::mutex> guard;
    try {
        guard = std::unique_lock<std::mutex>(log.file->lock);
    } catch (const std::system_error&) {
        platform::write_stderr("sandbox: failed to acquire network decision log lock\n");
        return;
    }
    if (!log.file->file.append(line)) {
        platform::write_stderr("sandbox: failed to write network decision log entry\n");
    }
}

}  // namespace

// Gives at least one character, even for empty text. Different texts can share a token: "bücher"
// and "b_cher" both become "b_cher", which is why decision records also carry a digest of the
// unreduced text.
std::string sanitize_token(std::string_view text) {
    if (text.empty()) {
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

// Control bytes become visible escapes, so a tab turns into \x09. Backslashes are doubled to keep
// the result unambiguous: text that already held those four characters comes out as \\x09. Bytes
// from 0x80 up pass through unchanged.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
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

std::string sha256_hex(std::string_view text) {
    platform::Sha256Digest d = platform::sha256(text);
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : d) {
        ascii::append_hex_byte(out, b);
    }
    return out;
}

std::string log_host(std::string_view host) {
    std::string_view s = text::trim(host);
    if (std::size_t at = s.rfind('@'); at != std::string_view::npos) {
        s = s.substr(at + 1);
    }
    if (!s.empty() && s.front() == '[') {
        if (std::size_t rb = s.find(']'); rb != std::string_view::npos) {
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
    while (!s.empty() && s.back() == '.') {
        s.remove_suffix(1);
    }
    return text::to_lower(s);
}

std::shared_ptr<DecisionLog> open_decision_log(std::string session_id,
                                               std::optional<std::string> path) {
    auto log = std::make_shared<DecisionLog>();
    log->session_id = std::move(session_id);
    log->pid = platform::current_pid();
    if (!path) {
        return log;
    }
    auto file = platform::AppendFile::open(*path);
    if (!file) {
        std::optional<std::string_view> name = last_component(*path);
        std::string label =
            sanitize_token(name && text::is_valid_utf8(*name) ? *name : "decision.log");
        // The path may name the user; only a reduced label and a digest are printed.
        platform::write_stderr("sandbox: network decision log unavailable (label=" + label +
                               ", hash=" + sha256_hex(*path) + ", err=" + file.error() + ")\n");
        return log;
    }
    // The mutex makes File immovable, so it is created in place and the opened file is moved into
    // it.
    log->file = std::make_unique<DecisionLog::File>();
    log->file->file = std::move(file).value();
    return log;
}

void record_decision(DecisionLog& log, std::string_view protocol, std::string_view host,
                     std::uint16_t port, std::span<const IpAddress> addresses,
                     const PolicyDecision& decision) {
    if (!log.file) {
        return;
    }
    std::string port_text = std::to_string(port);
    // Colons are not token characters, so the IPv6 host "::1" is logged as "__1".
    std::string host_token = sanitize_token(log_host(host));
    std::string url;
    url.append(protocol).append("://").append(host_token).append(":").append(port_text);
    // Keeps the host exactly as passed in and serves only as input for url_hash, which therefore
    // differs from a hash of the url field whenever the host was reduced.
    std::string exact_url;
    exact_url.append(protocol).append("://").append(host).append(":").append(port_text);

    JsonObjectWriter w;
    w.string("timestamp", rfc3339_utc(std::chrono::system_clock::now()));
    w.string("session_id", log.session_id);
    w.raw("pid", pid_json(log));
    w.string("url", url);
    w.string("url_hash", sha256_hex(exact_url));
    w.string("host", host_token);
    w.string("host_hash", sha256_hex(host));
    w.raw("port", port_text);
    w.string("protocol", protocol);
    w.begin_array("resolved_ips");
    for (const auto& a : addresses) {
        w.array_string(sha256_hex(to_string(a)));
    }
    w.end_array();
    w.string("decision", decision.allowed ? "allow" : "deny");
    w.string("reason", wire_name(decision.reason));
    if (decision.matched_rule) {
        w.string("matched_rule", sanitize_token(*decision.matched_rule));
        w.string("matched_rule_hash", sha256_hex(*decision.matched_rule));
    } else {
        // Both keys are written even without a match, so that every decision record has the same
        // fields.
        w.raw("matched_rule", "null");
        w.raw("matched_rule_hash", "null");
    }
    write_record(log, std::move(w).finish());
}

// Unlike hosts and rules in decision records, the message is handed over whole, neither reduced
// nor hashed, so callers must leave out what the log should not reveal.
void record_debug(DecisionLog& log, std::string_view message) {
    if (!log.file) {
        return;
    }
    JsonObjectWriter w;
    w.string("event", "debug");
    w.string("timestamp", rfc3339_utc(std::chrono::system_clock::now()));
    w.string("session_id", log.session_id);
    w.raw("pid", pid_json(log));
    w.string("message", message);
    write_record(log, std::move(w).finish());
}

}  // namespace sbx::net
