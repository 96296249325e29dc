// A move-only owner of a Windows handle; both NULL and INVALID_HANDLE_VALUE mean "none".
#pragma once

#include "common/unique_handle.hpp"
#include "platform/win32/windows.hpp"

namespace sbx::platform::win32 {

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

}  // namespace sbx::platform::win32
