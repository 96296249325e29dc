// Windows side of platform/profile.hpp: the user's profile directory.
#include "platform/profile.hpp"

#include "orvane/win32/windows.hpp"
#include "platform/win32/wide.hpp"

#include <knownfolders.h>
#include <shlobj.h>

namespace sbx::platform {

std::optional<std::string> profile_directory() {
    wchar_t* path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
    std::optional<std::string> out;
    if (SUCCEEDED(hr) && path != nullptr) {
        // Characters that cannot be represented become U+FFFD.
        out = win32::to_utf8(path);
    }
    // Needed after a failed query too; CoTaskMemFree accepts null.
    CoTaskMemFree(path);
    return out;
}

}  // namespace sbx::platform
