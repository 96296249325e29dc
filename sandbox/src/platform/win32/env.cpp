// Windows side of platform/env.hpp: the process's own environment.
#include "platform/env.hpp"

#include "common/wtf8.hpp"
#include "orvane/win32/windows.hpp"
#include "platform/win32/wide.hpp"

namespace sbx::platform {

namespace {
// Every lookup goes through one reader, which asks for the size, then fetches the value and tells
// a missing variable from an empty one by the last error. The callers differ only in what they do
// with the UTF-16 text.
bool read_env(const std::string& name, std::wstring& value) {
    std::wstring wname = win32::to_wide(name);
    // A code left by an earlier call could make an empty value look like a missing variable.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        // An empty value reports 0 too, without an error.
        value.clear();
        return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }
    for (;;) {
        value.resize(n);
        DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
        if (got == 0) {
            value.clear();
            return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        }
        // Success counts no terminator, a short buffer does: "abc" asks for 4, then returns 3. Had
        // it grown to "abcdef" meanwhile, 7 comes back and the loop retries.
        if (got < n) {
            value.resize(got);
            return true;
        }
        n = got;
    }
}
}  // namespace

std::optional<std::string> get_env(const std::string& name) {
    std::wstring value;
    if (!read_env(name, value)) {
        return std::nullopt;
    }
    std::string out;
    // None can also mean a value that does not convert, so it does not prove the variable absent.
    if (!win32::to_utf8_strict(value, out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> get_env_raw(const std::string& name) {
    std::wstring value;
    if (!read_env(name, value)) {
        return std::nullopt;
    }
    return text::wtf8_from_utf16({reinterpret_cast<const char16_t*>(value.data()), value.size()});
}

bool has_env(const std::string& name) {
    std::wstring value;
    return read_env(name, value);
}

std::optional<std::string> default_search_path() {
    return std::nullopt;
}

}  // namespace sbx::platform
