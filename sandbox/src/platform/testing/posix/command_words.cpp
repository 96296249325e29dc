// POSIX side of platform/testing/command_words.hpp: command-line words as the system splits them.
#include "platform/testing/command_words.hpp"

#include <fstream>
#include <iterator>

namespace sbx::platform {

// Words are only read back from the system's own record of this process; no line is ever split, so
// every line gives none.
std::optional<std::vector<std::string>> split_command_line(std::string_view) {
    return std::nullopt;
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\0', start);
        words.push_back(all.substr(start, end - start));
        // For "a\0\0b\0" the starts are 0, 2 and 3, giving "a", an empty word and "b".
        start = end == std::string::npos ? all.size() : end + 1;
    }
    return words;
}

}  // namespace sbx::platform
