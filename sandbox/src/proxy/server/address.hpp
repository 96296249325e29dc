// Conversions between the policy's IP addresses and Asio's.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "core/matcher/ip_address.hpp"

namespace sbx::net {

IpAddress from_asio(const boost::asio::ip::address& a);
boost::asio::ip::address to_asio(const IpAddress& a);

}  // namespace sbx::net
