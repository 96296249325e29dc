// Windows side of platform/entry.hpp: the program's entry point.
#include "platform/entry.hpp"

#include <string_view>

#include "common/wtf8.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"

// wmain (linked with -municode): the arguments arrive as UTF-16, split by the C runtime's
// rules, and are converted to WTF-8 here, so that a word holding an unpaired surrogate
// reaches the command unit for unit, as it reaches us.
int wmain(int argc, wchar_t** argv) {
    sbx::platform::init_process();
    sbx::platform::init_console();
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        const std::wstring_view word(argv[i]);
        arguments.push_back(sbx::text::wtf8_from_utf16(
            {reinterpret_cast<const char16_t*>(word.data()), word.size()}));
    }
    return sbx::program_main(arguments);
}
