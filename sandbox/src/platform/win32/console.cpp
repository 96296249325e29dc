#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/win32/windows.hpp"

namespace sbx::platform {

namespace {
bool write_handle(DWORD which, std::string_view bytes) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return false;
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
