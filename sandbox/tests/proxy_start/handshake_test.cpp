/*
 * Checks both ends of the one-line message a starting proxy sends its parent. A table feeds
 * hand-written lines to parse_handshake_line and compares the ports or the Startup error that
 * comes back. A second test builds lines with ready_line and failure_line and hands them to the
 * same parser, so that writer and reader cannot drift apart unnoticed. It all works on strings and
 * starts no process.
 */
#include <gtest/gtest.h>

#include "proxy/wire/handshake.hpp"

namespace sbx::proxy {
namespace {

TEST(ParseHandshakeLine, Table) {
    // Digits are judged from left to right: "70000x" is too large because 70000 passes 65535
    // before the x is reached, while "6553x" still fits there and fails on the x. The line is
    // trimmed before its prefix is matched, so "OK    " shrinks to "OK" and loses the space the
    // prefix needs.
    struct Case {
        const char* line;
        // A missing second number is not an error but port 0: "OK 50123" gives {50123, 0}.
        std::optional<core::ProxyPorts> ports;
        const char* error;  // the Startup message when ports is none
    } cases[] = {
        {"OK 50123 50124\n", core::ProxyPorts{50123, 50124}, nullptr},
        {"  OK 50123 50124 extra  \n", core::ProxyPorts{50123, 50124}, nullptr},
        {"OK 50123\n", core::ProxyPorts{50123, 0}, nullptr},
        {"OK 50123", core::ProxyPorts{50123, 0}, nullptr},  // end of stream without a line feed
        {"OK +80 +81\n", core::ProxyPorts{80, 81}, nullptr},
        {"OK 0 65535\r\n", core::ProxyPorts{0, 65535}, nullptr},
        {"OK \t 1 \xc2\xa0 2\n", core::ProxyPorts{1, 2}, nullptr},  // runs of Unicode white space
        {"\xe3\x80\x80OK 7 8\xe3\x80\x80", core::ProxyPorts{7, 8}, nullptr},
        {"OK 00080 1", core::ProxyPorts{80, 1}, nullptr},
        {"OK 1 2 x y", core::ProxyPorts{1, 2}, nullptr},
        {"OK 1 x", std::nullopt, "invalid digit found in string"},
        {"OK 70000 1", std::nullopt, "number too large to fit in target type"},
        {"OK 65536", std::nullopt, "number too large to fit in target type"},
        {"OK 70000x", std::nullopt, "number too large to fit in target type"},
        {"OK 6553x", std::nullopt, "invalid digit found in string"},
        {"OK -5 1", std::nullopt, "invalid digit found in string"},
        {"OK + 1", std::nullopt, "cannot parse integer from empty string"},
        {"OK ++1 1", std::nullopt, "invalid digit found in string"},
        {"OK \xd9\xa1", std::nullopt, "invalid digit found in string"},  // Arabic-Indic one
        {"OK", std::nullopt, "proxy startup handshake failed"},
        {"OK    \n", std::nullopt, "proxy startup handshake failed"},
        {"OK\t1 2", std::nullopt, "proxy startup handshake failed"},
        {"ok 1 2", std::nullopt, "proxy startup handshake failed"},
        {"OKAY 1 2", std::nullopt, "proxy startup handshake failed"},
        {"ERR proxy_policy_error__x\n", std::nullopt, "proxy_policy_error__x"},
        {"ERR proxy io error: bind (x)", std::nullopt, "proxy_io_error__bind__x_"},
        {"ERR  spaced", std::nullopt, "_spaced"},
        {"ERR", std::nullopt, "proxy startup handshake failed"},
        {"ERR \n", std::nullopt, "proxy startup handshake failed"},
        {"err x", std::nullopt, "proxy startup handshake failed"},
        {"", std::nullopt, "proxy startup handshake failed"},
        {"\n", std::nullopt, "proxy startup handshake failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Result<core::ProxyPorts, ProxyError> r = parse_handshake_line(c.line);
        if (c.ports) {
            // ASSERT, because the next line dereferences the result, which holds no ports after a
            // failure.
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, *c.ports);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ProxyError::Kind::Startup);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

// What the proxy process writes, its parent reads back unchanged: the ports of a start, and
// the sanitised error token of a failure.
TEST(HandshakeLine, RoundTrip) {
    // Puts 0 and 65535, the ends of the range, in each position, and one pair of equal ports.
    const core::ProxyPorts started[] = {
        {1, 2}, {0, 65535}, {65535, 0}, {50123, 50124}, {8080, 8080}};
    for (const core::ProxyPorts& ports : started) {
        const std::string line = ready_line(ports);
        SCOPED_TRACE(line);
        Result<core::ProxyPorts, ProxyError> r = parse_handshake_line(line);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, ports);
    }
    // One character becomes one underscore, however many bytes it has: after "failed", the colon,
    // the space and the two-byte \xc3\xa9 give three. The asterisk is kept.
    struct Failure {
        const char* error_text;
        const char* token;  // as the parent reports it
    } failures[] = {
        {"proxy policy error: invalid pattern: *x", "proxy_policy_error__invalid_pattern__*x"},
        {"proxy io error: bind (os error 98)", "proxy_io_error__bind__os_error_98_"},
        {"proxy startup failed: \xc3\xa9t\xc3\xa9\n", "proxy_startup_failed___t__"},
        {"x", "x"},
    };
    for (const Failure& f : failures) {
        const std::string line = failure_line(f.error_text);
        SCOPED_TRACE(line);
        // Checked on the raw line, since the parser also takes a line without its line feed and
        // would not notice one missing.
        ASSERT_TRUE(line.starts_with("ERR ") && line.ends_with("\n"));
        Result<core::ProxyPorts, ProxyError> r = parse_handshake_line(line);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProxyError::Kind::Startup);
        EXPECT_EQ(r.error().message, f.token);
    }
}

}  // namespace
}  // namespace sbx::proxy
