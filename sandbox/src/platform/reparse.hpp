// Which reparse points are links. Windows marks many files with a reparse point that are
// still themselves, only stored in a special way: deduplicated (IO_REPARSE_TAG_DEDUP),
// compressed by "compact /exe" (IO_REPARSE_TAG_WOF), placeholders of cloud files
// (IO_REPARSE_TAG_CLOUD_*). Only a symbolic link or a mount point (junction) makes a name
// stand for another file or folder. Pure, for both hosts' tests.
// https://learn.microsoft.com/windows/win32/fileio/reparse-point-tags
#pragma once

#include <cstdint>

namespace sbx::platform {

inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;     // IO_REPARSE_TAG_SYMLINK

inline bool is_link_reparse_tag(std::uint32_t tag) {
    return tag == kReparseTagSymlink || tag == kReparseTagMountPoint;
}

}  // namespace sbx::platform
