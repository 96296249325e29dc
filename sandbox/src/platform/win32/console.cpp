// Windows side of platform/console.hpp: the standard streams written as bytes.
#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "common/wtf8.hpp"
#include "orvane/win32/windows.hpp"

namespace sbx::platform {

namespace {

// A console shows the bytes WriteFile gives it in its code page (the OEM one, 437 or 850 on
// most machines), so UTF-8 text would come out garbled: a console gets the text as UTF-16.
bool write_console(HANDLE h, std::string_view bytes) {
    const std::u16string units = text::utf16_from_wtf8(bytes);
    std::u16string_view rest = units;
    while (!rest.empty()) {
        std::size_t chunk = rest.size() > 8192 ? 8192 : rest.size();
        if (chunk < rest.size() && rest[chunk - 1] >= 0xD800 && rest[chunk - 1] <= 0xDBFF) {
            --chunk;  // keep a surrogate pair in one write
        }
        DWORD written = 0;
        if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(chunk), &written, nullptr) ||
            written == 0) {
            return false;
        }
        rest.remove_prefix(written);
    }
    return true;
}

bool write_handle(DWORD which, std::string_view bytes) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Pipes and files take the bytes exactly as they are.
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
        return write_console(h, bytes);
    }
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}
}  // namespace

void init_console() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool write_stdout(std::string_view bytes) {
    return write_handle(STD_OUTPUT_HANDLE, bytes);
}
bool write_stderr(std::string_view bytes) {
    return write_handle(STD_ERROR_HANDLE, bytes);
}

}  // namespace sbx::platform
