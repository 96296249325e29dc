// POSIX side of platform/profile.hpp: the user's profile directory.
#include "platform/profile.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace sbx::platform {

namespace {
// A relative profile would be resolved in the command's working directory, which the
// command (or whoever prepared it) controls: such a profile is no profile.
std::optional<std::string> absolute_only(const char* path) {
    if (path[0] != '/') {
        return std::nullopt;
    }
    return std::string(path);
}
}  // namespace

std::optional<std::string> profile_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return absolute_only(home);
    }
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // ERANGE asks for a larger buffer; a few doublings cover any real entry.
    for (int attempt = 0; attempt < 6; ++attempt) {
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc != ERANGE) {
            break;
        }
        buf.resize(buf.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return std::nullopt;
    }
    return absolute_only(found->pw_dir);
}

}  // namespace sbx::platform
