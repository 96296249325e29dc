// Unicode text rules on UTF-8 text: White_Space trimming and full case mapping.
// Tables are generated (scripts/gen_unicode_tables.py) from the Unicode data of the
// Python that ran the script; the version stands in the generated file.
#pragma once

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

// Full upper-casing (SpecialCasing included). Invalid UTF-8 bytes are copied unchanged.
std::string to_upper(std::string_view s);

bool is_valid_utf8(std::string_view s);

}  // namespace sbx::text
