// Windows side of platform/fs.hpp: files named by UTF-8 paths.
#include "platform/fs.hpp"

#include <cstdint>

#include "orvane/win32/windows.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/read_all.hpp"
#include "platform/win32/wide.hpp"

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

namespace {
// FILE_DISPOSITION_INFO_EX of Windows 10 1709, which the headers declare only for a newer
// _WIN32_WINNT than we build for; an older system refuses the class, and we fall back.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct DispositionInfoEx {
    DWORD Flags;
};
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadonly = 0x10;

// Marks the open file for deletion: with POSIX semantics where the system has them, else as
// a pending delete. 0 or the Windows error code.
DWORD dispose(HANDLE h) {
    // FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE: a read-only file goes too, as unlink
    // removes one on POSIX (Windows 10 1809 and later).
    DispositionInfoEx posix{kDispositionDelete | kDispositionPosixSemantics |
                            kDispositionIgnoreReadonly};
    if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &posix, sizeof posix)) {
        return 0;
    }
    FILE_DISPOSITION_INFO pending{TRUE};
    return SetFileInformationByHandle(h, FileDispositionInfo, &pending, sizeof pending)
               ? 0
               : GetLastError();
}

// The file's attributes with FILE_ATTRIBUTE_READONLY set or cleared; false when they cannot
// be read or written.
bool set_readonly(HANDLE h, bool readonly) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    basic.FileAttributes = readonly ? basic.FileAttributes | FILE_ATTRIBUTE_READONLY
                                    : basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}
}  // namespace

Result<std::string> read_file(const std::string& path) {
    std::wstring wpath = win32::to_wide_path(path);
    win32::Handle h(CreateFileW(wpath.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        return fail(win32::last_error_text());
    }
    return win32::read_all(h.get(), SIZE_MAX);
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
    win32::Handle h(CreateFileW(win32::to_wide_path(path).c_str(), GENERIC_READ,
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

Result<void> remove_file(const std::string& path) {
    // Opened for deletion with every kind of sharing, so that a holder who shares delete
    // (as scanners and careful hosts do) does not stop us; the link itself, not its target.
    // FILE_WRITE_ATTRIBUTES too, for a read-only file on a system without the flag that
    // ignores the attribute; share modes do not govern that access.
    win32::Handle h(CreateFileW(win32::to_wide_path(path).c_str(),
                                DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            return {};
        }
        // ERROR_SHARING_VIOLATION: a holder that does not share delete; nothing can delete
        // the file until it lets go.
        return fail(win32::error_text(err));
    }
    // POSIX semantics (Windows 10 1709 and later, on NTFS) take the name away at once,
    // while holders keep reading what they opened; elsewhere the delete stays pending
    // until the last handle closes, and the name stays until then.
    DWORD err = dispose(h.get());
    if (err == ERROR_ACCESS_DENIED && set_readonly(h.get(), false)) {
        // Read-only, and a system that cannot be told to ignore it: cleared, and put back
        // should the delete still fail.
        err = dispose(h.get());
        if (err != 0) {
            set_readonly(h.get(), true);
        }
    }
    if (err != 0) {
        return fail(win32::error_text(err));
    }
    return {};
}

}  // namespace sbx::platform
