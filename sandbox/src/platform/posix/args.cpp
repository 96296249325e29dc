/*
 * Copies argv[0] through argv[argc - 1] byte for byte, without checking their encoding.
 */
#include "platform/args.hpp"

namespace sbx::platform {

std::vector<std::string> arguments_utf8(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace sbx::platform
