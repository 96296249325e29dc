// libFuzzer harness for the SOCKS5 request reader: the input is fed the way the handler feeds
// it (exactly the bytes asked for, step by step), and the reader's promises are checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/matcher/ip_address.hpp"
#include "proxy/wire/socks5_request.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sbx::proxy::RequestParse;
    const std::vector<std::uint8_t> input(data, data + size);
    std::vector<std::uint8_t> have;
    RequestParse p = sbx::proxy::parse_socks_request(have);
    int steps = 0;
    while (p.state == RequestParse::State::NeedMore) {
        check(++steps <= 4);
        check(p.need > have.size() && p.need <= 4 + 1 + 255 + 2);
        if (p.need > input.size()) {
            return 0;
        }
        have.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(p.need));
        p = sbx::proxy::parse_socks_request(have);
    }
    if (p.state == RequestParse::State::Failed) {
        check(!p.protocol_error.empty());
        return 0;
    }
    const auto& r = p.request;
    check(r.command == input[1]);
    check(r.address_bytes.size() + 3 == have.size());
    check(std::equal(r.address_bytes.begin(), r.address_bytes.end(), have.begin() + 3));
    check(r.port == ((have[have.size() - 2] << 8) | have[have.size() - 1]));
    if (have[3] != 3) {
        // Addresses come back as text that reads as the same address.
        auto a = sbx::core::parse_ip_literal(r.host);
        check(a.has_value());
        check(std::equal(have.begin() + 4, have.end() - 2, a->bytes.begin()));
    }
    // Replies echo what was received.
    auto reply = sbx::proxy::socks_reply(sbx::proxy::rep_not_allowed, r.address_bytes);
    check(reply.size() == 3 + r.address_bytes.size());
    return 0;
}
