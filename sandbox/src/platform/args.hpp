// The program's arguments as UTF-8 words.
#pragma once

#include <string>
#include <vector>

namespace sbx::platform {

#ifdef _WIN32
// wmain's arguments (UTF-16, split by the C runtime's rules), converted to UTF-8.
std::vector<std::string> arguments_utf8(int argc, wchar_t** argv);
#else
std::vector<std::string> arguments_utf8(int argc, char** argv);
#endif

}  // namespace sbx::platform
