// Conversions between the policy's IP addresses and Asio's.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "core/matcher/ip_address.hpp"

namespace sbx::proxy {

core::IpAddress from_asio(const boost::asio::ip::address& a);
boost::asio::ip::address to_asio(const core::IpAddress& a);

}  // namespace sbx::proxy
