// What the request harnesses check of a request head the proxy has accepted: a CONNECT's
// authority splits or is refused; a plain request goes upstream in origin form (or "*") with a
// Host naming the judged destination. Aborts on a breach.
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "proxy/server/upstream.hpp"
#include "proxy/wire/http_request.hpp"

// The outgoing head of a plain request, checked; nothing for a CONNECT or a refused request.
inline std::optional<sbx::proxy::RequestHead> check_forwarding(
    const sbx::proxy::RequestHead& head) {
    namespace http = boost::beast::http;
    if (head.method() == http::verb::connect) {
        if (auto authority = sbx::proxy::target_authority(head.target())) {
            (void)sbx::proxy::split_host_port(*authority, 443);
        }
        return std::nullopt;
    }
    auto target = sbx::proxy::request_target(head);
    if (!target) {
        return std::nullopt;
    }
    auto out = sbx::proxy::forward_request(head, *target);
    if (!out) {
        return std::nullopt;
    }
    std::string_view t = out->target();
    if (t != "*" && (t.empty() || t.front() != '/')) {
        std::abort();
    }
    if ((*out)[http::field::host] != sbx::proxy::join_host_port(target->host, target->port)) {
        std::abort();
    }
    return std::move(*out);
}
