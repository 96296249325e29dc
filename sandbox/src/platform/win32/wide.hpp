// UTF-8 <-> UTF-16 conversions for the Windows side.
#pragma once

#include <string>
#include <string_view>

namespace sbx::platform::win32 {

// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);
// Invalid UTF-8 becomes U+FFFD; the surrogates of WTF-8 become the units they stand for.
std::wstring to_wide(std::string_view utf8);
// A path for the file functions: as to_wide, and a path whose full form has kLegacyMaxPath
// characters or more given as that full form, in the "\\?\" form that lifts MAX_PATH.
std::wstring to_wide_path(std::string_view utf8);
// WTF-8 (our lossless form of UTF-16) back to the units it came from; invalid bytes become
// U+FFFD.
std::wstring wide_from_wtf8(std::string_view wtf8);
// Strict: false when the text holds an unpaired surrogate.
bool to_utf8_strict(std::wstring_view wide, std::string& out);

}  // namespace sbx::platform::win32
