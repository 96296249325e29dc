// The SOCKS5 greeting and request parsed, and its replies built.
#include "proxy/wire/socks5_request.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "common/unicode.hpp"
#include "core/matcher/ip_address.hpp"

namespace sbx::proxy {

namespace {

constexpr std::uint8_t socks_version = 5;
constexpr std::uint8_t atyp_ipv4 = 1;
constexpr std::uint8_t atyp_domain = 3;
constexpr std::uint8_t atyp_ipv6 = 4;

// With the three header bytes that socks_reply writes, this makes a complete ten-byte reply: 3 + 1
// + 4 + 2.
constexpr std::array<std::uint8_t, 7> zero_address = {atyp_ipv4, 0, 0, 0, 0, 0, 0};

}  // namespace

std::vector<std::uint8_t> socks_reply(std::uint8_t rep, std::span<const std::uint8_t> address) {
    // Sized once and filled: GCC 12 misreads an insert behind a three-byte list as an
    // out-of-bounds copy (-Warray-bounds).
    std::vector<std::uint8_t> reply(3 + address.size());
    reply[0] = socks_version;
    reply[1] = rep;
    reply[2] = 0;
    std::copy(address.begin(), address.end(), reply.begin() + 3);
    return reply;
}

std::span<const std::uint8_t> zero_address_part() {
    // The view points at a constant with static storage, so it stays valid after the call.
    return zero_address;
}

RequestParse parse_socks_request(std::span<const std::uint8_t> bytes) {
    RequestParse out;
    // The length n is a total, not a remainder, and each use below passes one larger than
    // bytes.size(), so a caller that reads up to it gets further on the next call. Nothing is kept
    // between calls: parsing starts again at byte 0.
    auto need = [&](std::size_t n) {
        out.state = RequestParse::State::NeedMore;
        out.need = n;
        return out;
    };
    auto failed = [&](std::string message) {
        out.state = RequestParse::State::Failed;
        out.protocol_error = std::move(message);
        return out;
    };
    // VER CMD RSV ATYP
    if (bytes.size() < 4) {
        return need(4);
    }
    if (bytes[0] != socks_version) {
        return failed("unsupported SOCKS version in request: " + std::to_string(bytes[0]));
    }
    const std::uint8_t atyp = bytes[3];
    std::size_t address_end = 0;  // offset just past DST.ADDR
    std::string host;
    switch (atyp) {
        case atyp_ipv4:
        case atyp_ipv6: {
            const std::size_t len = atyp == atyp_ipv4 ? 4 : 16;
            address_end = 4 + len;
            if (bytes.size() < address_end) {
                // No IP address bytes can be invalid, so the port is asked for along with them:
                // IPv4 waits for 8 + 2 = 10 bytes at once.
                return need(address_end + 2);
            }
            core::IpAddress a;
            if (atyp == atyp_ipv4) {
                a = core::IpAddress::v4_from({bytes[4], bytes[5], bytes[6], bytes[7]});
            } else {
                std::array<std::uint8_t, 16> b{};
                std::copy_n(bytes.begin() + 4, 16, b.begin());
                a = core::IpAddress::v6_from(b);
            }
            host = core::to_string(a);
            break;
        }
        case atyp_domain: {
            if (bytes.size() < 5) {
                return need(5);
            }
            // The length byte holds 0 to 255, so the name ends at offset 260 at the latest. The
            // port is not awaited yet, since the name's encoding may still fail the request.
            address_end = 5 + static_cast<std::size_t>(bytes[4]);
            if (bytes.size() < address_end) {
                return need(address_end);
            }
            host.assign(reinterpret_cast<const char*>(bytes.data()) + 5, bytes[4]);
            if (!text::is_valid_utf8(host)) {
                return failed("invalid domain encoding");
            }
            break;
        }
        default:
            return failed("unsupported address type: " + std::to_string(atyp));
    }
    // Reached without the port by a domain name, or by an IP address of which the port is wholly
    // or half outstanding.
    if (bytes.size() < address_end + 2) {
        return need(address_end + 2);
    }
    out.state = RequestParse::State::Done;
    // The command is passed on unjudged; accepting or refusing it is left to the caller.
    out.request.command = bytes[1];
    out.request.host = std::move(host);
    // The copy begins at ATYP, offset 3, which is the layout socks_reply takes as its address.
    // Bytes after the port are ignored.
    out.request.address_bytes.assign(bytes.begin() + 3,
                                     bytes.begin() + static_cast<std::ptrdiff_t>(address_end + 2));
    // The port comes high byte first: 0x01 0xBB gives 256 + 187 = 443.
    out.request.port =
        static_cast<std::uint16_t>((bytes[address_end] << 8) | bytes[address_end + 1]);
    return out;
}

}  // namespace sbx::proxy
