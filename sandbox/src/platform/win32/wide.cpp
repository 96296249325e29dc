/*
 * Converts between UTF-8 and UTF-16 in two passes: one call measures, the next fills a string of
 * that size. Both UTF-8 functions go through convert and differ only in its flags. Path conversion
 * starts from to_wide and falls back to that plain result when the full path cannot be had.
 */
#include "platform/win32/wide.hpp"

#include "platform/long_path.hpp"
#include "platform/win32/windows.hpp"

namespace sbx::platform::win32 {

namespace {
bool convert(std::wstring_view wide, std::string& out, DWORD flags) {
    out.clear();
    // The API reports a zero length as an error, so empty text succeeds here.
    if (wide.empty()) {
        return true;
    }
    int n = WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), nullptr,
                                0, nullptr, nullptr);
    // With WC_ERR_INVALID_CHARS an unpaired surrogate ends here, leaving out empty.
    if (n <= 0) {
        return false;
    }
    out.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return true;
}
}  // namespace

std::string to_utf8(std::wstring_view wide) {
    std::string out;
    convert(wide, out, 0);
    return out;
}

bool to_utf8_strict(std::wstring_view wide, std::string& out) {
    return convert(wide, out, WC_ERR_INVALID_CHARS);
}

std::wstring to_wide(std::string_view utf8) {
    std::wstring out;
    if (utf8.empty()) {
        return out;
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) {
        return out;
    }
    out.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::wstring to_wide_path(std::string_view utf8) {
    std::wstring wide = to_wide(utf8);
    if (wide.size() < kLegacyMaxPath) {
        return wide;
    }
    // The measuring call counts the terminating NUL, the filling call does not: a 300-character
    // path gives 301, then 300.
    DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return wide;
    }
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) {
        return wide;
    }
    full.resize(n);
    // Made full first, because Windows does not resolve relative parts behind the verbatim prefix.
    std::u16string verbatim =
        verbatim_path({reinterpret_cast<const char16_t*>(full.data()), full.size()});
    return std::wstring(verbatim.begin(), verbatim.end());
}

}  // namespace sbx::platform::win32
