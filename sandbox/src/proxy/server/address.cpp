// Conversions between the policy's IP addresses and Asio's.
#include "proxy/server/address.hpp"

namespace sbx::proxy {

namespace asio = boost::asio;

core::IpAddress from_asio(const asio::ip::address& a) {
    if (a.is_v4()) {
        return core::IpAddress::v4_from(a.to_v4().to_bytes());
    }
    return core::IpAddress::v6_from(a.to_v6().to_bytes());
}

asio::ip::address to_asio(const core::IpAddress& a) {
    if (!a.v6) {
        // An IPv4 address sits in the first four bytes, in network order.
        return asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
    }
    return asio::ip::address_v6(a.bytes);
}

}  // namespace sbx::proxy
