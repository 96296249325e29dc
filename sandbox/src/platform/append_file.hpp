// A file opened only for appending: every append lands whole at the current end of the
// file, also when another process appends to the same file at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace sbx::platform {

class AppendFile {
  public:
    // Opens the file for appending, creating it when missing and never truncating it.
    // Other processes may read, write and delete it meanwhile; the handle is not
    // inherited by child processes; missing parent directories are not created.
    // Error: the system's text for the failure.
    static Result<AppendFile> open(const std::string& path);

    // Like open, for a file of the user's own profile: a link in its place is never
    // followed (the open fails), and a new file is readable by the user alone (POSIX mode
    // 0600 whatever the umask; on Windows the profile's inherited access rules).
    static Result<AppendFile> open_private(const std::string& path);

    AppendFile() = default;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    AppendFile(AppendFile&& o) noexcept : native_(std::exchange(o.native_, kNone)) {}
    AppendFile& operator=(AppendFile&& o) noexcept {
        if (this != &o) {
            close();
            native_ = std::exchange(o.native_, kNone);
        }
        return *this;
    }
    ~AppendFile() { close(); }

    bool is_open() const { return native_ != kNone; }

    // Writes the bytes at the end of the file with one system call, so that one record
    // is never interleaved with another writer's. False when the write fails or is short.
    bool append(std::string_view bytes);

  private:
    static constexpr std::intptr_t kNone = -1;
    explicit AppendFile(std::intptr_t native) : native_(native) {}
    void close();

    std::intptr_t native_ = kNone;  // a file descriptor, or a HANDLE on Windows
};

}  // namespace sbx::platform
