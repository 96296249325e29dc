// POSIX side of platform/env.hpp: the process's own environment.
#include "platform/env.hpp"

#include <unistd.h>

#include <cstdlib>

namespace sbx::platform {

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) {
        return std::nullopt;
    }
    return std::string(v);
}

std::optional<std::string> get_env_raw(const std::string& name) {
    return get_env(name);
}

bool has_env(const std::string& name) {
    return std::getenv(name.c_str()) != nullptr;
}

}  // namespace sbx::platform

namespace sbx::platform {

std::optional<std::string> default_search_path() {
    // Without a buffer, confstr only reports the size needed; returning on 0 also keeps n - 1
    // below from wrapping.
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) {
        return std::nullopt;
    }
    std::string value(n, '\0');
    ::confstr(_CS_PATH, value.data(), value.size());
    value.resize(n - 1);  // the count included the terminating NUL
    return value;
}

}  // namespace sbx::platform
