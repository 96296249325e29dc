// Windows: a Tool Help snapshot, and a limited-query handle for each reported process.
#include "system.hpp"

#include <string>

#include "orvane/win32/windows.hpp"
#include "win32/handle.hpp"

// After <windows.h>, which these two need.
#include <psapi.h>
#include <tlhelp32.h>

namespace orvane::proclist {

namespace {

// Asks for the size first, then converts. With length -1 both counts include the terminator:
// "node.exe" gives 9, and the final resize leaves 8.
std::string utf8_name(const wchar_t* wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // The size counts the terminator: 1 or less is an empty (or unconvertible) name.
    if (size <= 1) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(size), '\0');
    const int written =
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), size, nullptr, nullptr);
    if (written <= 1) {
        return {};
    }
    utf8.resize(static_cast<std::size_t>(written - 1));
    return utf8;
}

std::uint64_t filetime_value(const FILETIME& t) {
    // The cast comes before the shift because the high half is 32 bits wide, and shifting that by
    // 32 would be undefined.
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

std::optional<std::vector<SnapshotEntry>> take_system_snapshot() {
    win32::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return std::nullopt;
    }
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.get(), &entry)) {
        return std::nullopt;
    }
    std::vector<SnapshotEntry> entries;
    do {
        // Pid 0 is the system's idle pseudo-process, not something that can be opened.
        if (entry.th32ProcessID != 0) {
            entries.push_back(
                {entry.th32ProcessID, entry.th32ParentProcessID, utf8_name(entry.szExeFile)});
        }
    } while (Process32NextW(snapshot.get(), &entry));
    return entries;
}

std::optional<ProcessUsage> query_process_usage(std::uint32_t pid, const SnapshotEntry* /*seen*/) {
    win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return std::nullopt;
    }
    ProcessUsage usage;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        usage.cpu_time_ms = cpu_time_ms_from_100ns(filetime_value(kernel), filetime_value(user));
        usage.start_time = filetime_value(created);
    }
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (K32GetProcessMemoryInfo(process.get(),
                                reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters)) {
        usage.working_set_mib = working_set_mib(counters.WorkingSetSize);
    }
    return usage;
}

std::optional<std::string> reported_name(std::uint32_t /*pid*/) {
    return std::nullopt;
}

std::uint32_t current_process_id() {
    return GetCurrentProcessId();
}

std::uint64_t clock_set_back() {
    // The System process (identifier 4) starts with the system, and its creation time keeps
    // the clock's reading of that moment; the same moment by today's clock is now less the
    // time since boot, which GetTickCount64 counts sleep included. A clock set back since
    // boot makes the second earlier by as much.
    constexpr DWORD kSystemProcess = 4;
    win32::Handle system(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, kSystemProcess));
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!system || !GetProcessTimes(system.get(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t since_boot = GetTickCount64() * 10'000;
    const std::uint64_t boot_now = filetime_value(now) - since_boot;
    const std::uint64_t boot_then = filetime_value(created);
    // One second more, for the tick count's granularity and the moments between the reads.
    constexpr std::uint64_t kMargin = 10'000'000;
    return boot_then > boot_now ? boot_then - boot_now + kMargin : 0;
}

}  // namespace orvane::proclist
