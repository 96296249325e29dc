// Body framing checked the way the next hop would read it, and response heads planned.
#include "proxy/wire/http_framing.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "common/ascii.hpp"

namespace sbx::proxy {

boost::system::error_code settle_framing(http::fields& fields, bool request) {
    auto codings_lines = fields.equal_range(http::field::transfer_encoding);
    auto length_lines = fields.equal_range(http::field::content_length);
    bool has_codings = codings_lines.first != codings_lines.second;
    bool has_length = length_lines.first != length_lines.second;

    if (has_codings) {
        // Two lines may be joined by the next hop and taken one at a time by the proxy, and a
        // length beside the codings is one more way to read the same bytes.
        if (std::next(codings_lines.first) != codings_lines.second || has_length) {
            return http::error::bad_transfer_encoding;
        }
        // The HTTP library's parser and serializer read the codings up to the first flaw
        // and ignore the rest, where the next hop may read on: only a list without a flaw
        // (coding parameters count as one) reads one way.
        std::string_view value = codings_lines.first->value();
        if (!http::validate_list(http::opt_token_list{value})) {
            return http::error::bad_transfer_encoding;
        }
        http::token_list codings{value};
        std::size_t count = 0;
        std::size_t chunked = 0;
        bool chunked_last = false;
        for (auto coding : codings) {
            ++count;
            chunked_last = ascii::iequals(coding, "chunked");
            chunked += chunked_last ? 1 : 0;
        }
        bool sound = count > 0 && (chunked == 0 ? !request : chunked == 1 && chunked_last);
        return sound ? boost::system::error_code{} : http::error::bad_transfer_encoding;
    }

    if (has_length) {
        std::optional<std::uint64_t> length;
        std::size_t values = 0;
        for (auto it = length_lines.first; it != length_lines.second; ++it) {
            std::string_view value = it->value();
            http::opt_token_list entries{value};
            // Each comma stands between two entries: an empty entry ("5,") is no length.
            auto commas = std::count(value.begin(), value.end(), ',');
            auto expected = static_cast<std::size_t>(commas) + 1;
            if (!http::validate_list(entries)) {
                return http::error::bad_content_length;
            }
            for (auto entry : entries) {
                std::uint64_t v = 0;
                auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), v);
                if (ec != std::errc() || end != entry.data() + entry.size()) {
                    return http::error::bad_content_length;
                }
                if (length && *length != v) {
                    return http::error::multiple_content_length;
                }
                length = v;
                --expected;
                ++values;
            }
            if (expected != 0) {
                return http::error::bad_content_length;
            }
        }
        if (values > 1) {
            fields.set(http::field::content_length, std::to_string(*length));
        }
    }
    return {};
}

Result<ResponsePlan, boost::system::error_code> plan_response(
    http::response<http::buffer_body>& res, bool head_request, unsigned client_version,
    bool client_keep_alive, bool runs_to_eof) {
    ResponsePlan plan;
    const unsigned status = res.result_int();
    plan.bodiless = head_request || status / 100 == 1 || status == 204 || status == 304;
    if (!plan.bodiless) {
        if (auto ec = settle_framing(res, false)) {
            return fail(ec);
        }
    }
    plan.keep = client_keep_alive && res.keep_alive() && !runs_to_eof && status != 101;
    if (client_version < 11 && res.chunked()) {
        res.chunked(false);
        plan.keep = false;
    }
    if (!plan.keep && res.keep_alive()) {
        res.keep_alive(false);
    }
    return plan;
}

bool is_framing_error(const boost::system::error_code& ec) {
    return ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
           ec == http::error::multiple_content_length;
}

}  // namespace sbx::proxy
