/*
 * Converts the UTF-16 argument vector to UTF-8 strings in order, keeping the first entry as well.
 */
#include "platform/args.hpp"

#include "platform/win32/wide.hpp"

namespace sbx::platform {

std::vector<std::string> arguments_utf8(int argc, wchar_t** argv) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) {
        out.push_back(win32::to_utf8(argv[i]));
    }
    return out;
}

}  // namespace sbx::platform
