// Windows side of platform/features.hpp: what this platform's build offers.
#include "platform/features.hpp"

#include "orvane/win32/windows.hpp"

namespace sbx::platform {

// Gives fixed answers for what Windows lacks, and finds Wine by a function its ntdll exports.
std::string_view socket_forwarder_unavailable() {
    return "Socket forwarder is only supported on Unix platforms";
}

bool kernel_network_confinement() {
    return false;
}

bool running_under_wine() {
    // https://wiki.winehq.org/Developer_FAQ#How_can_I_detect_Wine.3F
    static const bool wine = [] {
        // ntdll is loaded in every process, so its handle is only looked up; the static keeps the
        // first answer.
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

}  // namespace sbx::platform
