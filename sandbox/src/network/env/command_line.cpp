/*
 * Builds a Windows command line by quoting each word on its own and joining the results with
 * spaces. Words without white space or double quotes pass through untouched, backslashes included,
 * since a backslash is special only in a run that ends at a quote.
 */
#include "network/env/command_line.hpp"

#include "common/unicode.hpp"
#include "platform/wtf8.hpp"

namespace sbx::net {

namespace {

bool needs_quotes(std::string_view word) {
    if (word.empty()) {
        return true;
    }
    for (std::size_t i = 0; i < word.size();) {
        char32_t c = platform::decode_wtf8(word, i);
        if (c == U'"' || (c != platform::kInvalidByte && text::is_white_space(c))) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string quote_argument(std::string_view word) {
    if (!needs_quotes(word)) {
        return std::string(word);
    }
    std::string out = "\"";
    std::size_t pending = 0;  // backslashes seen but not yet written
    for (char c : word) {
        if (c == '\\') {
            ++pending;
        } else if (c == '"') {
            // The run before a quote is doubled and one more backslash escapes the quote itself,
            // so a single pending backslash comes out as three.
            out.append(2 * pending + 1, '\\');
            out += '"';
            pending = 0;
        } else {
            out.append(pending, '\\');
            out += c;
            pending = 0;
        }
    }
    // Backslashes before the closing quote are doubled so that they stay literal.
    out.append(2 * pending, '\\');
    out += '"';
    return out;
}

std::string build_command_line(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        // Even an empty word adds two quotes, so out is empty only before the first word.
        if (!out.empty()) {
            out += ' ';
        }
        out += quote_argument(w);
    }
    return out;
}

}  // namespace sbx::net
