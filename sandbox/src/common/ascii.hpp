// ASCII character classes and case rules, for protocol texts (header names, schemes, file
// extensions) where only A-Z and a-z have a case; other bytes are compared as they are.
// Unicode case folding is text::to_lower in common/unicode.hpp.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace sbx::ascii {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_alnum(char c) {
    return is_digit(c) || is_alpha(c);
}

// True also for the empty text.
constexpr bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_digit);
}

constexpr char to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char to_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string to_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return to_lower(c); });
    return out;
}

// The lower-case hex digit for the low four bits of v.
constexpr char hex_digit(unsigned v) {
    return "0123456789abcdef"[v & 0xF];
}

// Two lower-case hex digits.
inline void append_hex_byte(std::string& out, unsigned char b) {
    out.push_back(hex_digit(b >> 4));
    out.push_back(hex_digit(b));
}

// The value of a hex digit of either case, or -1.
constexpr int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return to_lower(x) == to_lower(y);
           });
}

}  // namespace sbx::ascii
