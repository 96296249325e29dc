// Windows side of platform/testing/probe.hpp: what tests ask of the system.
#include "platform/testing/probe.hpp"

#include <vector>

#include "orvane/win32/windows.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace sbx::platform {

// Answers tests through Win32 calls on the environment, process handles, file handles and
// resources. What has no counterpart here, descriptor flags and exhaustion, gives none or null at
// once. A file is held by moving its open handle into the returned object, so the hold lasts as
// long as that object.
void set_env(const std::string& name, const std::string& value) {
    SetEnvironmentVariableW(win32::wide_from_wtf8(name).c_str(),
                            win32::wide_from_wtf8(value).c_str());
}

void unset_env(const std::string& name) {
    // A null value removes the variable; an empty string would leave it set.
    SetEnvironmentVariableW(win32::to_wide(name).c_str(), nullptr);
}

bool process_ended(std::uint32_t pid, std::chrono::milliseconds wait) {
    win32::Handle h(OpenProcess(SYNCHRONIZE, FALSE, pid));
    // The system does the waiting, so there is no polling, and a process that ends early returns
    // at once.
    return !h || WaitForSingleObject(h.get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}

std::optional<OpenFlags> open_flags(const std::string&) {
    return std::nullopt;
}

namespace {

BOOL CALLBACK collect_name(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
    // An integer resource name arrives as the number itself in place of a pointer, so it is stored
    // as a number and not read as text.
    reinterpret_cast<std::vector<ULONG_PTR>*>(out)->push_back(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
}

}  // namespace

Result<std::string> application_manifest(const std::string& executable) {
    // Loaded as data, the executable runs no code and its imports are not resolved.
    HMODULE module = LoadLibraryExW(win32::to_wide(executable).c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        return fail(executable + ": " + win32::last_error_text());
    }
    std::vector<ULONG_PTR> names;
    EnumResourceNamesW(module, RT_MANIFEST, collect_name, reinterpret_cast<LONG_PTR>(&names));
    // This error stands unless the only name is 1: names 1 and 2 give "manifests: 2", and a single
    // manifest named 2 gives "manifests: 1".
    Result<std::string> out = fail("manifests: " + std::to_string(names.size()));
    if (names == std::vector<ULONG_PTR>{1}) {
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
        HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
        if (loaded != nullptr) {
            // The bytes belong to the module, so they are copied before FreeLibrary.
            out = std::string(static_cast<const char*>(LockResource(loaded)),
                              SizeofResource(module, found));
        }
    }
    FreeLibrary(module);
    return out;
}

namespace {

class HeldHandle : public Hold {
  public:
    explicit HeldHandle(win32::Handle h) : h_(std::move(h)) {}

  private:
    win32::Handle h_;
};

}  // namespace

std::unique_ptr<Hold> hold_file(const std::string& path, bool share_delete) {
    // Without FILE_SHARE_DELETE, others cannot delete or rename the file while it is held.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0);
    win32::Handle h(CreateFileW(win32::to_wide(path).c_str(), GENERIC_READ, share, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    if (!h) {
        return nullptr;
    }
    return std::make_unique<HeldHandle>(std::move(h));
}

std::unique_ptr<Hold> take_all_descriptors() {
    return nullptr;
}

}  // namespace sbx::platform
