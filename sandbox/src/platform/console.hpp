// The standard streams as the program writes them: bytes as given, "\n" never
// turned into "\r\n", nothing buffered in the program.
#pragma once

#include <string_view>

namespace sbx::platform {

// Puts the standard streams into binary mode. Call once at start-up.
void init_console();

// Writes all bytes; returns false when the stream is closed or the write fails. Windows: a
// stream that is a console gets the UTF-8 text as UTF-16 (WriteConsoleW), so that the
// console shows it whatever its code page; pipes and files get the bytes unchanged.
bool write_stdout(std::string_view bytes);
bool write_stderr(std::string_view bytes);

}  // namespace sbx::platform
