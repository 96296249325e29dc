// The proxy's own answers, built as the client will read them.
#include "proxy/wire/http_answer.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "core/logging/decision_record.hpp"

namespace sbx::proxy {

// Builds complete plain-text HTTP responses in memory, with no socket work. A refusal starts as a
// short text naming destination, reason and any matched rule, which is then wrapped as a 403 by
// the same helper that dates and frames any other text answer. Nothing is shared between calls
// except constant name tables.
std::string block_text(std::string_view host, std::uint16_t port, core::DecisionReason reason,
                       const std::optional<std::string>& matched_rule) {
    std::string out = "Blocked by sandbox network policy\n";
    out += "Destination: ";
    out += core::sanitize_token(host);
    out += ':';
    out += std::to_string(port);
    out += "\nReason: ";
    out += core::reason_text(reason);
    out += '\n';
    // Without a matched rule the text ends after the reason, three lines instead of four.
    if (matched_rule) {
        out += "Matched rule: ";
        out += core::sanitize_token(*matched_rule);
        out += '\n';
    }
    return out;
}

http::response<http::string_body> text_response(http::status status, std::string text) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain");
    res.set(http::field::date, http_date(std::chrono::system_clock::now()));
    res.body() = std::move(text);
    // Must follow the body assignment: it derives Content-Length from the body as it stands.
    res.prepare_payload();
    return res;
}

http::response<http::string_body> block_response(std::string_view host, std::uint16_t port,
                                                 core::DecisionReason reason,
                                                 const std::optional<std::string>& matched_rule) {
    return text_response(http::status::forbidden, block_text(host, port, reason, matched_rule));
}

std::string http_date(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
    // before the epoch gives the previous day and 86399 seconds, 23:59:59.
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const auto secs = floor<seconds>(when - day).count();
    static constexpr std::array<const char*, 7> weekdays{"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    // Indexed from 0 while months count from 1, hence the subtraction below.
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    // For 31777 seconds: 31777 / 3600 = 8, 529 % 60 = 49, 31777 % 60 = 37, printed as 08:49:37.
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  weekdays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                  months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    return buf;
}

}  // namespace sbx::proxy
