// IP address literals read and written as the policy and the log see them.
#include "core/matcher/ip_address.hpp"

#include <cstddef>

#include "common/ascii.hpp"

namespace sbx::core {
namespace {

// Four decimal parts 0-255; a part with a leading zero ("01") is refused, so that no
// text is read as octal by one program and as decimal by another.
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    std::size_t i = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= s.size() || s[i] != '.') {
                return std::nullopt;
            }
            ++i;
        }
        std::size_t start = i;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less. A fourth digit stays unread and
        // fails the next test for a dot, or the end test after the last part.
        while (i < s.size() && ascii::is_digit(s[i]) && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        std::size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) {
            return std::nullopt;
        }
        out[part] = static_cast<std::uint8_t>(value);
    }
    // Text left after the fourth part, such as a fifth part or a space, refuses the whole literal.
    if (i != s.size()) {
        return std::nullopt;
    }
    return out;
}

// Colon-separated groups of 1-4 hex digits; when tail_v4 is set the last piece may be a
// dotted IPv4 address, which counts as two groups. Appends to groups; false on error or
// when more than max groups are given.
bool parse_groups(std::string_view s, bool tail_v4, std::uint16_t* groups, std::size_t& count,
                  std::size_t max) {
    // An empty text is a valid side of "::", as before the gap in "::1", and adds no groups.
    if (s.empty()) {
        return true;
    }
    std::size_t i = 0;
    for (;;) {
        std::size_t end = s.find(':', i);
        std::string_view piece = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
        bool last = end == std::string_view::npos;
        // Only the last piece can be dotted; a dot in an earlier piece, or with tail_v4 unset,
        // fails as a hex digit below.
        if (last && tail_v4 && piece.find('.') != std::string_view::npos) {
            auto v4 = parse_v4(piece);
            if (!v4 || count + 2 > max) {
                return false;
            }
            groups[count++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
            groups[count++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
            return true;
        }
        // An empty piece comes from a stray single colon, as in "1:" or ":1". At most four digits
        // means value fits the 16-bit group it is cast to.
        if (piece.empty() || piece.size() > 4 || count + 1 > max) {
            return false;
        }
        unsigned value = 0;
        for (char c : piece) {
            int h = ascii::hex_value(c);
            if (h < 0) {
                return false;
            }
            value = value * 16 + static_cast<unsigned>(h);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (last) {
            return true;
        }
        i = end + 1;
    }
}

// Without "::" exactly eight groups are required. With it, the groups on the left fill the address
// from the front and those on the right from the back, and what lies between stays zero.
std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view s) {
    std::uint16_t head[8] = {};
    std::uint16_t tail[8] = {};
    std::size_t head_n = 0;
    std::size_t tail_n = 0;
    std::size_t gap = s.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_groups(s, true, head, head_n, 8) || head_n != 8) {
            return std::nullopt;
        }
    } else {
        std::string_view before = s.substr(0, gap);
        std::string_view after = s.substr(gap + 2);
        // Two gaps would leave open how many zero groups each one stands for. ":::" gets past this
        // test but fails in parse_groups, because its right side is a lone colon.
        if (after.find("::") != std::string_view::npos) {
            return std::nullopt;
        }
        // "::" stands for at least one zero group.
        if (!parse_groups(before, false, head, head_n, 7) ||
            !parse_groups(after, true, tail, tail_n, 7 - head_n)) {
            return std::nullopt;
        }
    }
    std::uint16_t groups[8] = {};
    for (std::size_t k = 0; k < head_n; ++k) {
        groups[k] = head[k];
    }
    // The tail is aligned to the end: "2001:db8::1" has head_n 2 and tail_n 1, so the 1 lands in
    // group 7 and groups 2 to 6 keep their zeros.
    for (std::size_t k = 0; k < tail_n; ++k) {
        groups[8 - tail_n + k] = tail[k];
    }
    std::array<std::uint8_t, 16> out{};
    for (std::size_t k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xFF);
    }
    return out;
}

void append_v4(std::string& out, const std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            out.push_back('.');
        }
        out += std::to_string(b[i]);
    }
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        if (auto b = parse_v6(text)) {
            return IpAddress::v6_from(*b);
        }
        return std::nullopt;
    }
    if (auto b = parse_v4(text)) {
        return IpAddress::v4_from(*b);
    }
    return std::nullopt;
}

std::string to_string(const IpAddress& a) {
    std::string out;
    if (!a.v6) {
        append_v4(out, a.bytes.data());
        return out;
    }
    std::uint16_t g[8];
    for (std::size_t k = 0; k < 8; ++k) {
        g[k] = static_cast<std::uint16_t>((a.bytes[2 * k] << 8) | a.bytes[2 * k + 1]);
    }
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
        out = "::ffff:";
        append_v4(out, a.bytes.data() + 12);
        return out;
    }
    // RFC 5952: compress the longest run of two or more zero groups, the first of equals.
    int best_start = -1;
    // Starting at 1, with the strict comparison below, passes over a lone zero group and keeps the
    // earlier of two equal runs.
    int best_len = 1;
    for (int k = 0; k < 8;) {
        if (g[k] != 0) {
            ++k;
            continue;
        }
        int start = k;
        while (k < 8 && g[k] == 0) {
            ++k;
        }
        if (k - start > best_len) {
            best_start = start;
            best_len = k - start;
        }
    }
    for (int k = 0; k < 8; ++k) {
        if (k == best_start) {
            out += "::";
            // Moves to the last group of the run; the loop's own increment then steps past it.
            k += best_len - 1;
            continue;
        }
        // The group right after the run takes no colon, since "::" already supplied it. For
        // 2001:db8::1 the run starts at 2 with length 5, so group 7 follows directly. Without a
        // run the sum is 0, a position that gets no colon anyway.
        if (k > 0 && k != best_start + best_len) {
            out.push_back(':');
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int d = (g[k] >> shift) & 0xF;
            // Leading zeros are dropped, but the last digit is written even when it is zero:
            // 0x0db8 gives three digits and an uncompressed zero group gives "0".
            if (d != 0 || started || shift == 0) {
                out.push_back(ascii::hex_digit(d));
                started = true;
            }
        }
    }
    return out;
}

}  // namespace sbx::core
