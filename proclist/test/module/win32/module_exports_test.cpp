// The module's two exports, read the way a host's loader reads them: load the DLL outside
// Node.js (its Node-API imports are delay-loaded, so nothing binds yet) and look them up.
#include <gtest/gtest.h>

#include <cstdint>

#include "orvane/win32/windows.hpp"

namespace {

TEST(ModuleExports, DeclaresNodeApiVersion8AndRegistration) {
    HMODULE module = LoadLibraryW(ORVANE_PROCLIST_MODULE);
    ASSERT_NE(module, nullptr) << GetLastError();
    using VersionFn = std::int32_t (*)();
    auto version = reinterpret_cast<VersionFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "node_api_module_get_api_version_v1")));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 8);
    EXPECT_NE(GetProcAddress(module, "napi_register_module_v1"), nullptr);
    // Loading it did not drag in a node.exe of its own.
    EXPECT_EQ(GetModuleHandleW(L"node.exe"), nullptr);
    FreeLibrary(module);
}

}  // namespace
