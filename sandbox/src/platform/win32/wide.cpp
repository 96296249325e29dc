// UTF-8 <-> UTF-16 conversions for the Windows side.
#include "platform/win32/wide.hpp"

#include "common/wtf8.hpp"
#include "orvane/win32/windows.hpp"
#include "platform/long_path.hpp"

namespace sbx::platform::win32 {

namespace {
// Measures first, then converts into a string of exactly that size; on failure out is left empty.
bool convert(std::wstring_view wide, std::string& out, DWORD flags) {
    out.clear();
    // The system call rejects a length of zero, so without this an empty text would count as a
    // failure.
    if (wide.empty()) {
        return true;
    }
    // The length is passed explicitly, so n counts no terminator.
    int n = WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), nullptr,
                                0, nullptr, nullptr);
    // With WC_ERR_INVALID_CHARS an unpaired surrogate ends here.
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
    // UTF-8 is WTF-8 without surrogates: a path or name that came from a word holding one
    // reaches the system as the units it was.
    return wide_from_wtf8(utf8);
}

std::wstring wide_from_wtf8(std::string_view wtf8) {
    std::u16string units = text::utf16_from_wtf8(wtf8);
    // wchar_t is 16 bits wide on Windows, so each unit is copied unchanged.
    return std::wstring(units.begin(), units.end());
}

std::wstring to_wide_path(std::string_view utf8) {
    std::wstring wide = to_wide(utf8);
    // With no buffer the result counts the terminator; on success the second call's does not: for
    // C:\a, 5 and then 4.
    DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return wide;
    }
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    // A result that does not fit means the full form grew between the calls, as when the current
    // directory changes; the path is then used as given.
    if (n == 0 || n >= full.size()) {
        return wide;
    }
    full.resize(n);
    std::u16string chosen =
        path_for_file_functions({reinterpret_cast<const char16_t*>(wide.data()), wide.size()},
                                {reinterpret_cast<const char16_t*>(full.data()), full.size()});
    return std::wstring(chosen.begin(), chosen.end());
}

}  // namespace sbx::platform::win32
