#include "platform/entry.hpp"

#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/win32/wide.hpp"

// wmain (linked with -municode): the arguments arrive as UTF-16, split by the C runtime's
// rules, and are converted to UTF-8 here.
int wmain(int argc, wchar_t** argv) {
    sbx::platform::init_process();
    sbx::platform::init_console();
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(sbx::platform::win32::to_utf8(argv[i]));
    }
    return sbx::program_main(arguments);
}
