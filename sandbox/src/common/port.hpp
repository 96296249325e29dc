// Port numbers as texts give them: the request target, the proxy's start-up line and the
// command line all read a port the same way and differ only in what they say about a bad one.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace sbx {

enum class PortError {
    Empty,         // no text at all
    SignOnly,      // "+" and nothing after it
    InvalidDigit,  // any character but a digit, "-" included
    TooLarge,      // above 65535
};

// An unsigned 16-bit decimal number with an optional "+" sign; leading zeros are allowed.
// Digits are checked left to right and the first problem wins: "70000x" is too large
// before its "x" is seen.
Result<std::uint16_t, PortError> parse_port(std::string_view text);

// The integer reader's message for the error: "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target type". A lone
// sign reads as an invalid digit.
std::string_view port_error_text(PortError error);

}  // namespace sbx
