// The system's text for a Windows error code.
#pragma once

#include <cstdint>
#include <string>

namespace sbx::platform::win32 {

// FormatMessageW's text for the code, trimmed, followed by " (os error {code})";
// "Win32 error {code}" when the system has no text.
std::string error_text(std::uint32_t code);
// The same for GetLastError().
std::string last_error_text();
// Only the system's text, trimmed, or "Win32 error {code}".
std::string system_message(std::uint32_t code);

}  // namespace sbx::platform::win32
