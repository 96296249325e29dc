#include "platform/fs.hpp"

#include <cstdint>

#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/read_all.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/windows.hpp"

namespace sbx::platform {

Result<std::string> win32::read_all(HANDLE h, std::size_t max_bytes) {
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            DWORD err = GetLastError();
            if (err == ERROR_BROKEN_PIPE) {
                return out;  // the writer closed its end
            }
            return fail(win32::error_text(err));
        }
        if (got == 0) {
            return out;
        }
        out.append(buf, got);
        if (out.size() > max_bytes) {
            return fail("larger than " + std::to_string(max_bytes) + " bytes");
        }
    }
}

Result<std::string> read_file(const std::string& path) {
    std::wstring wpath = win32::to_wide(path);
    win32::Handle h(CreateFileW(wpath.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        return fail(win32::last_error_text());
    }
    return win32::read_all(h.get(), SIZE_MAX);
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
    win32::Handle h(CreateFileW(win32::to_wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        return fail(win32::last_error_text());
    }
    // A pipe, a console or another device would be read without end, or block.
    if (GetFileType(h.get()) != FILE_TYPE_DISK) {
        return fail(std::string("not a regular file"));
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size)) {
        return fail(win32::last_error_text());
    }
    if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
        return fail("larger than " + std::to_string(max_bytes) + " bytes");
    }
    return win32::read_all(h.get(), max_bytes);  // also refuses a file that grew meanwhile
}

bool remove_file(const std::string& path) {
    return DeleteFileW(win32::to_wide(path).c_str()) != 0;
}

}  // namespace sbx::platform
