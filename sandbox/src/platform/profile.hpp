// The user's profile (home) directory, where the shims and the command log live.
#pragma once

#include <optional>
#include <string>

namespace sbx::platform {

// Windows: the known folder FOLDERID_Profile. POSIX: $HOME when set and not empty, else the
// home directory of the user in the password database; none when neither is known, or when
// the one found is not an absolute path.
std::optional<std::string> profile_directory();

}  // namespace sbx::platform
