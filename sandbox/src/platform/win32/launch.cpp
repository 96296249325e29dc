// Windows side of platform/launch.hpp: starting the command and helper processes.
#include "platform/launch.hpp"

#include <algorithm>

#include "common/wtf8.hpp"
#include "orvane/win32/windows.hpp"
#include "platform/console_events.hpp"
#include "platform/env.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/read_all.hpp"
#include "platform/win32/wide.hpp"

namespace sbx::platform {

namespace {

using win32::wide_from_wtf8;

std::u16string_view units_of(const wchar_t* p, size_t n) {
    return {reinterpret_cast<const char16_t*>(p), n};
}

// A process-thread attribute list that names the only handles a new process inherits.
// Without it CreateProcessW with inheritance on hands over every inheritable handle of this
// process, including ones that other code made inheritable for a moment.
class InheritList {
  public:
    explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        // The list must not name a handle twice (stdout and stderr are often the same).
        std::sort(handles_.begin(), handles_.end());
        handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            error_ = GetLastError();
            return;
        }
        initialized_ = true;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            error_ = GetLastError();
        }
    }
    ~InheritList() {
        if (initialized_) {
            DeleteProcThreadAttributeList(get());
        }
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }
    DWORD error() const { return error_; }

  private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
    DWORD error_ = 0;
};

std::string code_text(DWORD code) {
    return std::to_string(code);
}

}  // namespace

std::vector<std::string> own_environment() {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return out;
    }
    for (const wchar_t* p = block; *p != L'\0';) {
        size_t n = wcslen(p);
        out.push_back(text::wtf8_from_utf16(units_of(p, n)));
        p += n + 1;
    }
    FreeEnvironmentStringsW(block);
    return out;
}

namespace {

// The console delivers Ctrl+C and Ctrl+Break to every process attached to it, the command
// included, which decides for itself whether to end. We stay to wait for it and finish the
// run. A handler rather than SetConsoleCtrlHandler(NULL, TRUE): that setting would be
// inherited and make the command deaf to Ctrl+C as well.
InterruptLatch g_interrupts;

// Set when the console closes or the session ends. The system ends a process about five
// seconds after such an event (sooner at shutdown), whatever its handler returns; the run
// uses them to see the command end, record it, end the proxy and delete the policy file.
HANDLE g_closing = nullptr;

// How long the command is given to end by itself after the console closed, before it is
// ended; the rest of the system's time is for finishing the run.
constexpr DWORD kCommandCloseGrace = 2500;
// How long the handler holds the system off; the main thread ends the process before that.
constexpr DWORD kHandlerHold = 4500;

BOOL WINAPI console_event(DWORD event) {
    switch (console_event_action(event)) {
        case ConsoleEventAction::Interrupt:
            // Kept for a command that does not exist yet, or already the command's own.
            g_interrupts.arrive(event);
            return TRUE;
        case ConsoleEventAction::FinishRun:
            SetEvent(g_closing);
            // Returning would end the process at once; the main thread ends it first.
            Sleep(kHandlerHold);
            return TRUE;
        case ConsoleEventAction::Default:
            break;
    }
    return FALSE;
}

}  // namespace

void hold_interrupts_for_child() {
    if (g_closing == nullptr) {
        g_closing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    SetConsoleCtrlHandler(console_event, TRUE);
}

Result<std::int32_t, LaunchError> run_child(const ChildLaunch& launch) {
    std::wstring command_line = wide_from_wtf8(launch.command_line);
    std::wstring block(launch.environment_block.begin(), launch.environment_block.end());
    std::wstring cwd = wide_from_wtf8(launch.working_directory);
    std::wstring application = wide_from_wtf8(launch.application);

    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD w : which) {
        HANDLE h = GetStdHandle(w);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) {
            return fail(LaunchError{"GetStdHandle failed: " + code_text(GetLastError()), {}});
        }
        if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            return fail(
                LaunchError{"SetHandleInformation failed: " + code_text(GetLastError()), {}});
        }
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    InheritList inherit(
        {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError});
    if (inherit.error() != 0) {
        return fail(
            LaunchError{"UpdateProcThreadAttribute failed: " + code_text(inherit.error()), {}});
    }
    si.lpAttributeList = inherit.get();

    if (g_closing != nullptr && WaitForSingleObject(g_closing, 0) == WAIT_OBJECT_0) {
        return fail(LaunchError{"the console closed before the command started", {}});
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(),
                        nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(),
                        cwd.c_str(), &si.StartupInfo, &pi)) {
        DWORD code = GetLastError();
        const std::string signed_code = std::to_string(static_cast<std::int32_t>(code));
        std::string detail = "CreateProcessW failed: " + signed_code + " (" +
                             win32::system_message(code) + ") | cwd=" + launch.working_directory +
                             " | cmd=" + launch.command_line +
                             " | env_u16_len=" + std::to_string(block.size()) +
                             " | si_flags=" + std::to_string(si.StartupInfo.dwFlags);
        return fail(LaunchError{"CreateProcessW failed: " + signed_code, std::move(detail)});
    }
    win32::Handle process(pi.hProcess);
    win32::Handle thread(pi.hThread);
    // An interrupt that came while the run was being prepared goes to the command now, to
    // every process of our console as the console itself sends it (our handler takes no
    // notice any more).
    if (std::uint32_t missed = 0; g_interrupts.command_started(missed)) {
        GenerateConsoleCtrlEvent(missed, 0);
    }
    if (g_closing == nullptr) {
        if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
            return fail(
                LaunchError{"WaitForSingleObject failed: " + code_text(GetLastError()), {}});
        }
    } else {
        const HANDLE waits[2] = {process.get(), g_closing};
        DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0 + 1 &&
            WaitForSingleObject(process.get(), kCommandCloseGrace) == WAIT_TIMEOUT) {
            // The console told the command too; one that outlasts its share of the time is
            // ended as the system would end it, so that the run can still be finished.
            TerminateProcess(process.get(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
            WaitForSingleObject(process.get(), kCommandCloseGrace);
        } else if (woke != WAIT_OBJECT_0 && woke != WAIT_OBJECT_0 + 1) {
            return fail(
                LaunchError{"WaitForMultipleObjects failed: " + code_text(GetLastError()), {}});
        }
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
        return fail(LaunchError{"GetExitCodeProcess failed: " + code_text(GetLastError()), {}});
    }
    thread.reset();
    process.reset();
    return static_cast<std::int32_t>(code);
}

bool fits_command_line(const HelperSpawn& spawn) {
    // CreateProcessW takes at most 32767 characters, the terminating NUL included.
    return text::utf16_from_wtf8(spawn.command_line).size() < 32767;
}

Result<std::string> read_standard_input(std::size_t max_bytes) {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return std::string();
    }
    return win32::read_all(h, max_bytes);
}

namespace {

// A folder of the system by its query (GetSystemDirectoryW, GetWindowsDirectoryW).
std::wstring system_folder(UINT (*query)(LPWSTR, UINT)) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        UINT n = query(buf.data(), static_cast<UINT>(buf.size()));
        if (n == 0) {
            return {};
        }
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n);
    }
}

std::optional<std::wstring> existing_file(std::wstring path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::wstring> full_path(const std::wstring& name) {
    DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return std::nullopt;
    }
    std::wstring buf(n, L'\0');
    n = GetFullPathNameW(name.c_str(), n, buf.data(), nullptr);
    if (n == 0 || n >= buf.size()) {
        return std::nullopt;
    }
    buf.resize(n);
    return buf;
}

}  // namespace

std::optional<std::string> program_file(const std::string& first_word) {
    std::wstring name = wide_from_wtf8(first_word);
    if (name.empty()) {
        return std::nullopt;
    }
    const bool has_directory = name.find_first_of(L"\\/:") != std::wstring::npos;
    size_t last_dot = name.find_last_of(L'.');
    size_t last_sep = name.find_last_of(L"\\/:");
    const bool has_extension =
        last_dot != std::wstring::npos && (last_sep == std::wstring::npos || last_dot > last_sep);
    if (has_directory) {
        // Taken relative to our current folder, as CreateProcessW takes it.
        std::optional<std::wstring> full = full_path(has_extension ? name : name + L".exe");
        if (!full) {
            return std::nullopt;
        }
        std::optional<std::wstring> found = existing_file(*full);
        return found ? std::optional(text::wtf8_from_utf16(units_of(found->data(), found->size())))
                     : std::nullopt;
    }
    // CreateProcessW's order: the folder of our executable, the current folder (unless
    // NoDefaultCurrentDirectoryInExePath is set), the system folder, the 16-bit system
    // folder, the Windows folder, then our own PATH (not the child's).
    std::wstring dirs;
    if (Result<std::string> exe = own_executable_path()) {
        std::wstring own = wide_from_wtf8(*exe);
        if (size_t sep = own.find_last_of(L"\\/"); sep != std::wstring::npos) {
            dirs += own.substr(0, sep) + L";";
        }
    }
    if (NeedCurrentDirectoryForExePathW(name.c_str())) {
        dirs += L".;";
    }
    const std::wstring windows = system_folder(GetWindowsDirectoryW);
    dirs += system_folder(GetSystemDirectoryW) + L";" + windows + L"\\System;" + windows;
    // Read unit for unit: CreateProcessW searches the PATH it holds, whether or not it is
    // valid UTF-16, and a folder we failed to read would be one it searches and we do not.
    if (std::optional<std::string> path = get_env_raw("PATH")) {
        dirs += L";" + wide_from_wtf8(*path);
    }
    std::wstring buf(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD n = SearchPathW(dirs.c_str(), name.c_str(), L".exe", static_cast<DWORD>(buf.size()),
                              buf.data(), nullptr);
        if (n == 0) {
            return std::nullopt;
        }
        if (n < buf.size()) {
            buf.resize(n);
            // Full and normalised: the trailing dots and spaces Windows ignores are dropped,
            // so that the name we hand cmd.exe is the file's own.
            std::optional<std::wstring> full = full_path(buf);
            std::optional<std::wstring> found = full ? existing_file(*full) : std::nullopt;
            return found ? std::optional(
                               text::wtf8_from_utf16(units_of(found->data(), found->size())))
                         : std::nullopt;
        }
        buf.resize(n);
    }
    return std::nullopt;
}

std::string command_interpreter() {
    std::wstring cmd = system_folder(GetSystemDirectoryW) + L"\\cmd.exe";
    return text::wtf8_from_utf16(units_of(cmd.data(), cmd.size()));
}

Result<std::string> own_executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return fail(win32::last_error_text());
        }
        if (n < buf.size()) {
            buf.resize(n);
            return text::wtf8_from_utf16(units_of(buf.data(), buf.size()));
        }
        buf.resize(buf.size() * 2);
    }
    return fail(win32::error_text(ERROR_INSUFFICIENT_BUFFER));
}

namespace {

class WinHelper final : public HelperProcess {
  public:
    WinHelper(win32::Handle process, win32::Handle job)
        : process_(std::move(process)), job_(std::move(job)) {}
    void terminate() override {
        // Fails harmlessly on a process that has already ended.
        TerminateProcess(process_.get(), 1);
    }
    bool wait_for_exit(std::chrono::steady_clock::time_point until) override {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
        return WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0;
    }

  private:
    win32::Handle process_;
    // Closing the last handle of the job (also when this process dies) kills the helper.
    win32::Handle job_;
};

class WinPipeReader final : public PipeReader {
  public:
    explicit WinPipeReader(win32::Handle h) : h_(std::move(h)) {}
    Result<std::size_t> read_some(std::span<char> buffer) override {
        DWORD got = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
        if (!ReadFile(h_.get(), buffer.data(), want, &got, nullptr)) {
            DWORD err = GetLastError();
            if (err == ERROR_BROKEN_PIPE) {
                return std::size_t{0};  // the writer is gone: end of stream
            }
            return fail(win32::error_text(err));
        }
        return std::size_t{got};
    }

  private:
    win32::Handle h_;
};

}  // namespace

Result<Helper> spawn_helper(const HelperSpawn& spawn) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win32::Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, 0, nullptr));
    if (!null_device) {
        return fail(win32::last_error_text());
    }
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
        return fail(win32::last_error_text());
    }
    win32::Handle out_read(read_end);
    win32::Handle out_write(write_end);
    // Only the write end goes to the helper, and only through the handle list below.
    if (!SetHandleInformation(out_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return fail(win32::last_error_text());
    }
    // The helper's input, when it has any: the read end goes to it like the write end above.
    win32::Handle in_read;
    win32::Handle in_write;
    if (!spawn.standard_input.empty()) {
        HANDLE r = nullptr;
        HANDLE w = nullptr;
        if (!CreatePipe(&r, &w, nullptr, 0)) {
            return fail(win32::last_error_text());
        }
        in_read.reset(r);
        in_write.reset(w);
        if (!SetHandleInformation(in_read.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            return fail(win32::last_error_text());
        }
    }
    HANDLE input = in_read ? in_read.get() : null_device.get();
    HANDLE err = null_device.get();
    if (spawn.inherit_stderr) {
        HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
        if (own != nullptr && own != INVALID_HANDLE_VALUE &&
            SetHandleInformation(own, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            err = own;
        }
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = input;
    si.StartupInfo.hStdOutput = out_write.get();
    si.StartupInfo.hStdError = err;
    InheritList inherit({input, out_write.get(), err});
    if (inherit.error() != 0) {
        return fail(win32::error_text(inherit.error()));
    }
    si.lpAttributeList = inherit.get();

    std::wstring command_line = wide_from_wtf8(spawn.command_line);
    std::wstring application = wide_from_wtf8(spawn.executable);
    std::wstring block(spawn.environment_block.begin(), spawn.environment_block.end());
    // Suspended until it is in its job, so that it cannot run a moment outside it.
    // CREATE_NO_WINDOW: the helper needs no console of its own and must not share ours. A
    // launcher without a console (started by a GUI host or detached) would otherwise make
    // Windows open a console window for it, and one that shares our console receives the
    // Ctrl+C and Ctrl+Break meant for the command and would end before the run does.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW |
                  (spawn.die_with_parent ? CREATE_SUSPENDED : 0);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        block.data(), nullptr, &si.StartupInfo, &pi)) {
        return fail(win32::last_error_text());
    }
    win32::Handle process(pi.hProcess);
    win32::Handle thread(pi.hThread);
    out_write.reset();
    null_device.reset();
    in_read.reset();

    win32::Handle job;
    if (spawn.die_with_parent) {
        // Not inheritable: the sandboxed command must not keep the job (and the proxy) alive.
        job.reset(CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!job ||
            !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits) ||
            !AssignProcessToJobObject(job.get(), process.get())) {
            // A host that puts us in a job which forbids nesting: the helper still runs and
            // is still ended by terminate(), only not by our death.
            job.reset();
        }
        if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            std::string text = win32::last_error_text();
            TerminateProcess(process.get(), 1);
            return fail(std::move(text));
        }
    }
    // The helper reads its input to the end before it answers; one that ended early breaks
    // the pipe, and its missing answer tells the rest.
    std::string_view rest = spawn.standard_input;
    while (in_write && !rest.empty()) {
        DWORD chunk = rest.size() > 0x100000u ? 0x100000u : static_cast<DWORD>(rest.size());
        DWORD written = 0;
        if (!WriteFile(in_write.get(), rest.data(), chunk, &written, nullptr) || written == 0) {
            break;
        }
        rest.remove_prefix(written);
    }
    in_write.reset();
    Helper helper;
    helper.process = std::make_unique<WinHelper>(std::move(process), std::move(job));
    helper.output = std::make_unique<WinPipeReader>(std::move(out_read));
    return helper;
}

}  // namespace sbx::platform
