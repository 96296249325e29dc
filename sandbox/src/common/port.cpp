// Port numbers read from text with the integer reader's own error texts.
#include "common/port.hpp"

#include "common/ascii.hpp"

namespace sbx {

// Reads a port from text and puts a failed read into words. parse_port drops one leading "+", then
// builds the value digit by digit and stops at the first problem, so a second sign as in "++80" is
// an invalid digit. port_error_text turns the resulting PortError into a fixed message.
Result<std::uint16_t, PortError> parse_port(std::string_view text) {
    if (text.empty()) {
        return fail(PortError::Empty);
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) {
            return fail(PortError::SignOnly);
        }
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (!ascii::is_digit(c)) {
            return fail(PortError::InvalidDigit);
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the 32-bit value from wrapping however long the text is:
        // it is at most 65535 before a step, so at most 655359 after it.
        if (value > 65535) {
            return fail(PortError::TooLarge);
        }
    }
    return static_cast<std::uint16_t>(value);
}

std::string_view port_error_text(PortError error) {
    switch (error) {
        case PortError::Empty:
            return "cannot parse integer from empty string";
        case PortError::TooLarge:
            return "number too large to fit in target type";
        case PortError::SignOnly:
        case PortError::InvalidDigit:
            break;
    }
    return "invalid digit found in string";
}

}  // namespace sbx
