// Unicode text rules on UTF-8 text: White_Space trimming and full case mapping.
// Tables are generated (scripts/gen_unicode_tables.py) from the Unicode data of the
// Python and Perl that ran the script; the version stands in the generated file.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace sbx::text {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space characters at either end. Bytes that are not valid
// UTF-8 are not white space.
std::string_view trim(std::string_view s);

// Full lower-casing (SpecialCasing included, Final_Sigma applied). Invalid UTF-8
// bytes are copied unchanged.
std::string to_lower(std::string_view s);

// to_lower into a caller's buffer, for hot paths that must not allocate. Returns the
// length of the whole result; the buffer holds it only when that length fits.
std::size_t to_lower_into(std::string_view s, std::span<char> out);

// Full upper-casing (SpecialCasing included). Invalid UTF-8 bytes are copied unchanged.
std::string to_upper(std::string_view s);

bool is_valid_utf8(std::string_view s);

// The Unicode version of the tables, for example "14.0.0".
std::string_view unicode_version();

}  // namespace sbx::text
