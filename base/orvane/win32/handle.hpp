// A move-only owner of a Windows handle; both NULL and INVALID_HANDLE_VALUE mean "none".
#pragma once

#include "orvane/unique_handle.hpp"
#include "orvane/win32/windows.hpp"

namespace orvane::win32 {

struct HandleTraits {
    using value_type = HANDLE;
    static HANDLE none() { return nullptr; }
    static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) {
        // Keep the caller's GetLastError() intact.
        DWORD saved = GetLastError();
        CloseHandle(h);
        SetLastError(saved);
    }
};

using Handle = UniqueHandle<HandleTraits>;

}  // namespace orvane::win32
