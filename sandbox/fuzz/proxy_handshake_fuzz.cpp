// libFuzzer harness for the handshake line the parent reads from its proxy process: any line
// either gives ports or a Startup error whose message is one of the port reader's texts, the
// generic failure, or an "ERR" token reduced to token characters (it reaches the user's
// terminal and the exit message, so it must never carry control bytes or escapes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/wire/handshake.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool is_token_text(std::string_view s) {
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '*' || c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto r = sbx::proxy::parse_handshake_line(line);
    if (r) {
        // Ports come only from a line that says OK.
        check(line.find("OK ") != std::string_view::npos);
        // The proxy's own line for these ports reads back as the same ports.
        auto again = sbx::proxy::parse_handshake_line(sbx::proxy::ready_line(*r));
        check(again && *again == *r);
        return 0;
    }
    check(r.error().kind == sbx::proxy::ProxyError::Kind::Startup);
    const std::string& m = r.error().message;
    if (m == "proxy startup handshake failed" || m == "cannot parse integer from empty string" ||
        m == "invalid digit found in string" || m == "number too large to fit in target type") {
        return 0;
    }
    check(line.find("ERR ") != std::string_view::npos);
    check(is_token_text(m));
    // A token is its own sanitised form: the proxy's failure line for it reads back unchanged.
    auto again = sbx::proxy::parse_handshake_line(sbx::proxy::failure_line(m));
    check(!again && again.error().message == m);
    return 0;
}
