// Unicode text rules on UTF-8: validity, White_Space trimming, full case mapping.
#include "common/unicode.hpp"

#include <algorithm>
#include <cstdint>

namespace sbx::text {
namespace {

// Decodes UTF-8 into code points, looks them up in sorted tables and uses the answers to trim,
// change case and validate. Case changes run through map_case, which writes to a sink, so the same
// code fills a growing string or a fixed buffer. Bytes that don't decode stop a trim, pass through
// case mapping unchanged and make validation fail. The included tables use the two structs
// declared here, so the include has to follow them.
struct CodeRange {
    char32_t first;
    char32_t last;
};

struct CaseMapping {
    char32_t from;
    // Unused places hold 0, which map_case skips when it writes the replacement.
    char32_t to[3];
};

#include "common/unicode_data.inc"

// Binary search, so the ranges must be ascending and must not overlap. upper_bound finds the first
// range starting after c, which leaves the one before it as the sole candidate. With ranges 9-13
// and 32-32, c = 14 lands on the second, and the check against 13 then rejects it.
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it != std::begin(table) && c <= std::prev(it)->last;
}

template <std::size_t N>
const CaseMapping* find_mapping(const CaseMapping (&table)[N], char32_t c) {
    auto it = std::lower_bound(std::begin(table), std::end(table), c,
                               [](const CaseMapping& m, char32_t v) { return m.from < v; });
    return it != std::end(table) && it->from == c ? it : nullptr;
}

bool is_cased(char32_t c) {
    return in_ranges(kCased, c);
}
bool is_case_ignorable(char32_t c) {
    return in_ranges(kCaseIgnorable, c);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Returns the
// length of the sequence at the start of s, or 0 when it is not a valid sequence.
std::size_t decode(std::string_view s, char32_t& out) {
    if (s.empty()) {
        return 0;
    }
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and lead
    // bytes from 0xF5 up would exceed U+10FFFF, so none of them may start a sequence.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // The lead byte alone can't rule these out: E0 80 80 gives 0, below the minimum 0x800; ED A0
    // 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    out = cp;
    return len;
}

// The code point that ends at the end of s: its length, or 0 when the last byte is not
// the end of a valid sequence.
std::size_t decode_back(std::string_view s, char32_t& out) {
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        auto b = static_cast<unsigned char>(s[s.size() - len]);
        if ((b & 0xC0) != 0x80) {
            // The lengths must agree, or a stray continuation byte would be taken as part of the
            // character before it: for "A" followed by 0x80, len is 2 but decode returns 1, so the
            // result is 0.
            return decode(s.substr(s.size() - len), out) == len ? len : 0;
        }
    }
    return 0;
}

// Writes into a fixed buffer, counting what does not fit.
class BufferSink {
  public:
    explicit BufferSink(std::span<char> buf) : buf_(buf) {}
    void put(char c) {
        if (n_ < buf_.size()) {
            buf_[n_] = c;
        }
        // Counts even when nothing was stored, so size() gives the full length needed.
        ++n_;
    }
    void put(std::string_view s) {
        for (char c : s) {
            put(c);
        }
    }
    std::size_t size() const { return n_; }

  private:
    std::span<char> buf_;
    std::size_t n_ = 0;
};

class StringSink {
  public:
    explicit StringSink(std::string& s) : s_(s) {}
    void put(char c) { s_.push_back(c); }
    void put(std::string_view s) { s_.append(s); }

  private:
    std::string& s_;
};

// The value isn't checked here, so callers must pass a valid code point. U+03C2 takes the two-byte
// branch and becomes CF 82.
template <class Sink>
void encode(char32_t c, Sink& sink) {
    if (c < 0x80) {
        sink.put(static_cast<char>(c));
    } else if (c < 0x800) {
        sink.put(static_cast<char>(0xC0 | (c >> 6)));
        sink.put(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        sink.put(static_cast<char>(0xE0 | (c >> 12)));
        sink.put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        sink.put(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        sink.put(static_cast<char>(0xF0 | (c >> 18)));
        sink.put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        sink.put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        sink.put(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallFinalSigma = 0x3C2;

// Final_Sigma: a cased letter, then case-ignorables, before the sigma; no case-ignorables
// followed by a cased letter after it. Invalid bytes count as neither.
bool is_final_sigma(std::string_view before, std::string_view after) {
    bool cased_before = false;
    while (!before.empty()) {
        char32_t c;
        std::size_t n = decode_back(before, c);
        if (n == 0) {
            break;
        }
        // Ignorable is tested before cased because some characters, such as U+02B0, are both and
        // must be skipped rather than decide the result.
        if (!is_case_ignorable(c)) {
            cased_before = is_cased(c);
            break;
        }
        before.remove_suffix(n);
    }
    if (!cased_before) {
        return false;
    }
    while (!after.empty()) {
        char32_t c;
        std::size_t n = decode(after, c);
        if (n == 0) {
            return true;
        }
        if (!is_case_ignorable(c)) {
            return !is_cased(c);
        }
        after.remove_prefix(n);
    }
    return true;
}

// The flag must match the table: it sets the direction for ASCII, which never reaches the table,
// and enables the final sigma rule.
template <std::size_t N, class Sink>
void map_case(std::string_view s, const CaseMapping (&table)[N], bool lower, Sink& sink) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            char c = static_cast<char>(b);
            if (lower && c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            } else if (!lower && c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
            sink.put(c);
            ++i;
            continue;
        }
        char32_t c;
        std::size_t n = decode(s.substr(i), c);
        // Just one byte is copied before decoding resumes, so a valid character right after a bad
        // byte is still mapped.
        if (n == 0) {
            sink.put(s[i]);
            ++i;
            continue;
        }
        // Comes before the table lookup, which knows no context. Both neighbours are taken from
        // the source text, not the output. A sigma standing alone has no cased letter before it
        // and so falls through to the table.
        if (lower && c == kCapitalSigma && is_final_sigma(s.substr(0, i), s.substr(i + n))) {
            encode(kSmallFinalSigma, sink);
        } else if (const CaseMapping* m = find_mapping(table, c)) {
            // One character may become several: upper-casing U+00DF writes "SS".
            for (char32_t t : m->to) {
                if (t != 0) {
                    encode(t, sink);
                }
            }
        } else {
            sink.put(s.substr(i, n));
        }
        i += n;
    }
}

}  // namespace

bool is_white_space(char32_t c) {
    return in_ranges(kWhiteSpace, c);
}

std::string_view trim(std::string_view s) {
    for (;;) {
        char32_t c;
        std::size_t n = decode(s, c);
        // n is tested first because decode leaves c unset on failure. Empty input also gives 0,
        // which ends the loop for text that is all white space.
        if (n == 0 || !is_white_space(c)) {
            break;
        }
        s.remove_prefix(n);
    }
    for (;;) {
        char32_t c;
        std::size_t n = decode_back(s, c);
        if (n == 0 || !is_white_space(c)) {
            break;
        }
        s.remove_suffix(n);
    }
    return s;
}

std::string to_lower(std::string_view s) {
    std::string out;
    // Only a starting size, since a mapping can change the byte length; the string grows if
    // needed.
    out.reserve(s.size());
    StringSink sink(out);
    map_case(s, kLowerMap, true, sink);
    return out;
}

// If the result is larger than out, the buffer holds just its beginning, possibly cut inside a
// character, so compare the returned length with out.size() before using it.
std::size_t to_lower_into(std::string_view s, std::span<char> out) {
    BufferSink sink(out);
    map_case(s, kLowerMap, true, sink);
    return sink.size();
}

std::string to_upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    StringSink sink(out);
    map_case(s, kUpperMap, false, sink);
    return out;
}

bool is_valid_utf8(std::string_view s) {
    while (!s.empty()) {
        char32_t c;
        std::size_t n = decode(s, c);
        if (n == 0) {
            return false;
        }
        s.remove_prefix(n);
    }
    return true;
}

std::string_view unicode_version() {
    return kUnicodeVersion;
}

}  // namespace sbx::text
