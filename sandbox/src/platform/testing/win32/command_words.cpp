// Windows side of platform/testing/command_words.hpp: command-line words as the system splits them.
#include "platform/testing/command_words.hpp"

#include "common/wtf8.hpp"
#include "orvane/win32/windows.hpp"
// After windows.h, which it needs.
#include <shellapi.h>

namespace sbx::platform {

namespace {

// Both calls go through one splitter, which lets CommandLineToArgvW do the work and turns its
// words into WTF-8. When that call fails the result is an empty list.
std::vector<std::string> split(const wchar_t* line) {
    std::vector<std::string> words;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line, &argc);
    for (int i = 0; argv != nullptr && i < argc; ++i) {
        std::wstring_view w(argv[i]);
        words.push_back(
            text::wtf8_from_utf16({reinterpret_cast<const char16_t*>(w.data()), w.size()}));
    }
    LocalFree(argv);
    return words;
}

}  // namespace

std::optional<std::vector<std::string>> split_command_line(std::string_view line) {
    std::u16string units = text::utf16_from_wtf8(line);
    // wchar_t has 16 bits here, so units are copied one to one and an unpaired surrogate stays as
    // it is.
    std::wstring wide(units.begin(), units.end());
    return split(wide.c_str());
}

std::vector<std::string> own_arguments() {
    return split(GetCommandLineW());
}

}  // namespace sbx::platform
