#include "platform/env.hpp"

#include <cstdlib>

namespace sbx::platform {

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) {
        return std::nullopt;
    }
    return std::string(v);
}

bool has_env(const std::string& name) {
    return std::getenv(name.c_str()) != nullptr;
}

}  // namespace sbx::platform
