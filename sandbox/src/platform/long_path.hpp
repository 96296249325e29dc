// Windows paths beyond MAX_PATH. Without the system's long-path switch (a registry value
// that is off by default, together with our manifest) the Win32 file functions refuse paths
// of 260 characters or more, and directories of 248 or more; the "\\?\" form passes a full
// path to the file system as it stands and lifts that limit. Pure, for both hosts' tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sbx::platform {

// Below this length a path is passed as it is, so that short names keep every Win32 rule
// (device names such as NUL, "/" separators, trailing dots).
inline constexpr std::size_t kLegacyMaxPath = 248;

// A full, normalised path (as GetFullPathNameW gives it) in the form that lifts MAX_PATH:
// "C:\x" becomes "\\?\C:\x", a share "\\server\share\x" becomes "\\?\UNC\server\share\x".
// Paths already in a "\\?\" or "\\.\" form, and relative ones, are returned unchanged.
inline std::u16string verbatim_path(std::u16string_view full) {
    auto sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
    if (full.size() >= 4 && sep(full[0]) && sep(full[1]) && (full[2] == u'?' || full[2] == u'.') &&
        sep(full[3])) {
        return std::u16string(full);
    }
    if (full.size() >= 3 && full[1] == u':' && sep(full[2]) &&
        ((full[0] >= u'A' && full[0] <= u'Z') || (full[0] >= u'a' && full[0] <= u'z'))) {
        return u"\\\\?\\" + std::u16string(full);
    }
    if (full.size() >= 3 && sep(full[0]) && sep(full[1]) && !sep(full[2])) {
        return u"\\\\?\\UNC\\" + std::u16string(full.substr(2));
    }
    return std::u16string(full);
}

// The path to hand the file functions for a path as given and its full form (as
// GetFullPathNameW makes it): the given one while the full one stays below kLegacyMaxPath,
// since that is the path the system's limit applies to (a short relative path can have a
// long full form); otherwise the full one in the "\\?\" form.
inline std::u16string path_for_file_functions(std::u16string_view given, std::u16string_view full) {
    if (full.size() < kLegacyMaxPath) {
        return std::u16string(given);
    }
    return verbatim_path(full);
}

}  // namespace sbx::platform
