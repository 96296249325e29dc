// The system's text for a Windows error code.
#include "platform/win32/error.hpp"

#include "orvane/win32/windows.hpp"
#include "platform/error_text.hpp"
#include "platform/win32/wide.hpp"

namespace sbx::platform::win32 {

// Turns error codes into text in layers: the system's trimmed message, then the same with the
// number added, then that for the thread's last error. The functions outside the win32 namespace
// only pass on to these.
std::string system_message(std::uint32_t code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n != 0 && buf != nullptr) {
        text = to_utf8(std::wstring_view(buf, n));
        LocalFree(buf);
        size_t b = text.find_first_not_of(" \t\r\n");
        size_t e = text.find_last_not_of(" \t\r\n");
        // "Denied.\r\n" has b 0 and e 6, so 7 characters stay; a message of blanks only becomes
        // empty and gets the numbered text below.
        text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    }
    if (text.empty()) {
        text = "Win32 error " + std::to_string(code);
    }
    return text;
}

std::string error_text(std::uint32_t code) {
    return system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() {
    // Call this before any other system call, which could replace the code.
    return error_text(GetLastError());
}

}  // namespace sbx::platform::win32

namespace sbx::platform {

std::string error_text(int code) {
    return win32::error_text(static_cast<std::uint32_t>(code));
}

std::string last_error_text() {
    return win32::last_error_text();
}

}  // namespace sbx::platform
