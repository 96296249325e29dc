// The module's two exports, read the way a host's loader reads them: load the library
// without Node.js (its Node-API imports stay unbound until first use) and look them up.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ModuleExports, DeclaresNodeApiVersion8AndRegistration) {
    void* module = dlopen(ORVANE_PROCLIST_MODULE, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using VersionFn = std::int32_t (*)();
    auto version = reinterpret_cast<VersionFn>(dlsym(module, "node_api_module_get_api_version_v1"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 8);
    EXPECT_NE(dlsym(module, "napi_register_module_v1"), nullptr);
    // The scanner stays inside the module.
    EXPECT_EQ(dlsym(module, "_ZN6orvane8proclist17scan_process_treeEj"), nullptr);
    dlclose(module);
}

}  // namespace
