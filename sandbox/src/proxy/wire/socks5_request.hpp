// The SOCKS5 request on the wire: parsing and replies, free of any I/O so that it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sbx::proxy {

struct SocksRequest {
    std::uint8_t command = 0;
    // The domain name as sent, or the address in text form (IPv6 canonical, no brackets).
    std::string host;
    // ATYP, DST.ADDR and DST.PORT exactly as received, echoed in refusal replies.
    std::vector<std::uint8_t> address_bytes;
    std::uint16_t port = 0;
};

// The request read so far, judged without reading past what is needed: the handler reads
// exactly `need - bytes.size()` more bytes and asks again, so a bad version or address type
// is found before the rest arrives and a bad name before its port.
struct RequestParse {
    enum class State { NeedMore, Done, Failed };
    State state = State::NeedMore;
    std::size_t need = 0;        // NeedMore: the total length required to go on
    SocksRequest request;        // Done
    std::string protocol_error;  // Failed: the message of a protocol error
};
RequestParse parse_socks_request(std::span<const std::uint8_t> bytes);

inline constexpr std::uint8_t rep_succeeded = 0x00;
inline constexpr std::uint8_t rep_general_failure = 0x01;
inline constexpr std::uint8_t rep_not_allowed = 0x02;
inline constexpr std::uint8_t rep_host_unreachable = 0x04;
inline constexpr std::uint8_t rep_connection_refused = 0x05;
inline constexpr std::uint8_t rep_command_not_supported = 0x07;

// VER 5, REP, RSV 0 and the address part as given.
std::vector<std::uint8_t> socks_reply(std::uint8_t rep, std::span<const std::uint8_t> address);
// The address part 01 00 00 00 00 00 00 (0.0.0.0, port 0).
std::span<const std::uint8_t> zero_address_part();

}  // namespace sbx::proxy
