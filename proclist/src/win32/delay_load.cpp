// The Node-API functions are imported from "node.exe" and bound on first use. A host may have
// another executable name, or carry Node.js in libnode.dll; so when the delay loader is about
// to load node.exe, it is handed the module that really holds Node-API instead.
#include <string.h>

#include "orvane/win32/windows.hpp"

// After <windows.h>, which it needs.
#include <delayimp.h>

namespace {

FARPROC WINAPI node_api_host(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr ||
        _stricmp(info->szDll, "node.exe") != 0) {
        return nullptr;  // every other library loads normally
    }
    HMODULE host = GetModuleHandleW(L"libnode.dll");
    if (host == nullptr) {
        host = GetModuleHandleW(nullptr);
    }
    return reinterpret_cast<FARPROC>(host);
}

}  // namespace

// mingw's <delayimp.h> declares the hook without const.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = node_api_host;
}
