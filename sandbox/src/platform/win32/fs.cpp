#include "platform/fs.hpp"

#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/windows.hpp"

namespace sbx::platform {

Result<std::string> read_file(const std::string& path) {
    std::wstring wpath = win32::to_wide(path);
    win32::Handle h(CreateFileW(wpath.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        return fail(win32::last_error_text());
    }
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) {
            return fail(win32::last_error_text());
        }
        if (got == 0) {
            break;
        }
        out.append(buf, got);
    }
    return out;
}

bool remove_file(const std::string& path) {
    return DeleteFileW(win32::to_wide(path).c_str()) != 0;
}

}  // namespace sbx::platform
