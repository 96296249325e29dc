// The answers the HTTP front writes itself: plain text, the block page, their Date header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/matcher/decision.hpp"

namespace sbx::proxy {

namespace http = boost::beast::http;

// "host:port" of the block text and its four lines.
std::string block_text(std::string_view host, std::uint16_t port, core::DecisionReason reason,
                       const std::optional<std::string>& matched_rule);

http::response<http::string_body> text_response(http::status status, std::string text);
http::response<http::string_body> block_response(std::string_view host, std::uint16_t port,
                                                 core::DecisionReason reason,
                                                 const std::optional<std::string>& matched_rule);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") for the Date header.
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace sbx::proxy
