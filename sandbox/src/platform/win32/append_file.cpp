// Windows side of platform/append_file.hpp: files whose appends land whole at the end.
#include "platform/append_file.hpp"

#include "orvane/win32/windows.hpp"
#include "platform/reparse.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace sbx::platform {
namespace {
// One byte at 2^63 - 2: never file data, within every system's offset range.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
}  // namespace

namespace {
// FILE_APPEND_DATA without FILE_WRITE_DATA: the system places every write at the end of
// the file atomically, as O_APPEND does. No security attributes: not inheritable.
// FILE_READ_DATA only so that the handle may take the byte-range lock of append(); a file
// the user may append to but not read is still opened, and written unlocked.
HANDLE open_appending(const std::wstring& wpath, DWORD flags) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(wpath.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE, share,
                           nullptr, OPEN_ALWAYS, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        h = CreateFileW(wpath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share, nullptr, OPEN_ALWAYS,
                        flags, nullptr);
    }
    return h;
}
}  // namespace

Result<AppendFile> AppendFile::open(const std::string& path) {
    HANDLE h = open_appending(win32::to_wide_path(path), FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
        return fail(win32::last_error_text());
    }
    return AppendFile(reinterpret_cast<std::intptr_t>(h));
}

Result<AppendFile> AppendFile::open_private(const std::string& path) {
    // With the reparse-point flag a link is opened as itself, and then refused.
    HANDLE h = open_appending(win32::to_wide_path(path),
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) {
        return fail(win32::last_error_text());
    }
    AppendFile file(reinterpret_cast<std::intptr_t>(h));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
        return fail(win32::last_error_text());
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return file;
    }
    if (is_link_reparse_tag(tag.ReparseTag)) {
        return fail(win32::error_text(ERROR_CANT_ACCESS_FILE));
    }
    // Deduplicated, compressed or a cloud file: the file itself, which only its file system
    // filter reads and writes right, so it is opened again without the reparse-point flag.
    // The second open must reach the very file the first one found, not a link put there
    // meanwhile.
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    HANDLE plain = open_appending(win32::to_wide_path(path), FILE_ATTRIBUTE_NORMAL);
    if (plain == INVALID_HANDLE_VALUE) {
        return fail(win32::last_error_text());
    }
    AppendFile reopened(reinterpret_cast<std::intptr_t>(plain));
    if (!GetFileInformationByHandle(h, &first) || !GetFileInformationByHandle(plain, &second)) {
        return fail(win32::last_error_text());
    }
    if (first.dwVolumeSerialNumber != second.dwVolumeSerialNumber ||
        first.nFileIndexHigh != second.nFileIndexHigh ||
        first.nFileIndexLow != second.nFileIndexLow) {
        return fail(win32::error_text(ERROR_CANT_ACCESS_FILE));
    }
    return reopened;
}

bool AppendFile::append(std::string_view bytes) {
    if (!is_open() || bytes.size() > MAXDWORD) {
        return false;
    }
    HANDLE h = reinterpret_cast<HANDLE>(native_);
    // Append access alone makes each write land whole at the end of the file on Windows,
    // but Wine emulates it as "find the end, then write there", which lets two processes
    // overwrite each other. A byte-range lock far beyond any real data orders the writers
    // of every process on both; the system drops it if the holder dies.
    OVERLAPPED region{};
    region.Offset = kLockOffsetLow;
    region.OffsetHigh = kLockOffsetHigh;
    bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region) != 0;
    DWORD written = 0;
    bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
    if (locked) {
        UnlockFileEx(h, 0, 1, 0, &region);
    }
    return ok && written == bytes.size();
}

void AppendFile::close() {
    if (native_ != kNone) {
        CloseHandle(reinterpret_cast<HANDLE>(native_));
        native_ = kNone;
    }
}

}  // namespace sbx::platform
