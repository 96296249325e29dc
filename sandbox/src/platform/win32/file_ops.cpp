// Windows side of platform/file_ops.hpp: the launcher's file operations.
#include "platform/file_ops.hpp"

#include <atomic>

#include "orvane/win32/windows.hpp"
#include "platform/reparse.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace sbx::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_dir(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// CreateDirectoryW of the path, then of its parents when one is missing; the depth of the
// path bounds the recursion. Returns 0 or the Windows error code.
DWORD make_dirs(const std::wstring& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) {
        return 0;
    }
    DWORD err = GetLastError();
    // A drive root can answer access denied instead of already exists, so both count as success
    // when a directory is there; a file of that name keeps the error.
    if (err == ERROR_ALREADY_EXISTS || (err == ERROR_ACCESS_DENIED && is_dir(path))) {
        return is_dir(path) ? 0 : err;
    }
    if (err != ERROR_PATH_NOT_FOUND) {
        return err;
    }
    std::wstring parent = path;
    while (!parent.empty() && (parent.back() == L'\\' || parent.back() == L'/')) {
        parent.pop_back();
    }
    size_t sep = parent.find_last_of(L"\\/");
    if (sep == std::wstring::npos || sep == 0) {
        return err;
    }
    parent.resize(sep);
    if (DWORD rc = make_dirs(parent); rc != 0) {
        return rc;
    }
    if (CreateDirectoryW(path.c_str(), nullptr)) {
        return 0;
    }
    err = GetLastError();
    // Another process may have made the directory since the first attempt, which serves as well.
    return err == ERROR_ALREADY_EXISTS && is_dir(path) ? 0 : err;
}

Result<void> write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length, so large input goes in pieces of at most 256 MiB.
        DWORD chunk = bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
            return fail(win32::last_error_text());
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Result<void> unusable(const std::string& path, std::string_view why) {
    return fail("unusable profile entry " + path + ": " + std::string(why));
}

// True when the path itself (not what it may point to) is a symbolic link or a mount point;
// a file that only carries some other reparse point is no link.
bool is_link(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return false;
    }
    win32::Handle h(
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!h || !GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        return true;  // a reparse point we cannot read the tag of: taken for a link
    }
    return is_link_reparse_tag(tag.ReparseTag);
}

}  // namespace

Result<void> create_directories(const std::string& path) {
    if (DWORD rc = make_dirs(win32::to_wide_path(path)); rc != 0) {
        return fail(win32::error_text(rc));
    }
    return {};
}

Result<void> create_private_directory(const std::string& path) {
    if (auto not_link = refuse_link(path); !not_link) {
        return not_link;
    }
    // The folder keeps the access rules it inherits from the profile.
    std::wstring wpath = win32::to_wide_path(path);
    if (DWORD rc = make_dirs(wpath); rc != 0) {
        return fail(win32::error_text(rc));
    }
    if (is_link(wpath)) {
        return unusable(path, "a symbolic link");
    }
    return {};
}

Result<void> refuse_link(const std::string& path) {
    if (is_link(win32::to_wide_path(path))) {
        return unusable(path, "a symbolic link");
    }
    return {};
}

Result<void> create_file_once(const std::string& path, std::string_view bytes,
                              bool /*executable*/) {
    static std::atomic<unsigned> counter{0};
    const std::wstring target = win32::to_wide_path(path);
    // Process id and counter keep concurrent writers apart: process 40 first writes a.tmp-40-0,
    // then a.tmp-40-1. Being beside the target keeps the move within one directory.
    const std::wstring temp = win32::to_wide_path(
        path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    {
        // CREATE_NEW with the reparse-point flag: neither an existing file nor a link is
        // ever opened in place of a new file.
        win32::Handle h(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h) {
            return fail(win32::last_error_text());
        }
        if (auto written = write_all(h.get(), bytes); !written) {
            // Closed before deletion, since a handle opened with no sharing would block
            // DeleteFileW.
            h.reset();
            DeleteFileW(temp.c_str());
            return written;
        }
    }
    // Without MOVEFILE_REPLACE_EXISTING the move never replaces an entry that appeared
    // meanwhile (a stub of a concurrent run, or anything else): that one wins.
    if (!MoveFileExW(temp.c_str(), target.c_str(), 0)) {
        DWORD err = GetLastError();
        DeleteFileW(temp.c_str());
        // Losing to an existing entry counts as success, so the caller must not assume that its
        // own bytes are there.
        if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) {
            return fail(win32::error_text(err));
        }
    }
    return {};
}

bool path_exists(const std::string& path) {
    return GetFileAttributesW(win32::to_wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const std::string& path) {
    return is_dir(win32::to_wide_path(path));
}

// CREATE_ALWAYS empties an existing file first and kShareAll lets others read meanwhile, so they
// may see partial contents.
Result<void> write_whole_file(const std::string& path, std::string_view bytes,
                              bool /*executable*/) {
    // No security attributes: the handle is not inheritable.
    win32::Handle h(CreateFileW(win32::to_wide_path(path).c_str(), GENERIC_WRITE, kShareAll,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        return fail(win32::last_error_text());
    }
    return write_all(h.get(), bytes);
}

}  // namespace sbx::platform
