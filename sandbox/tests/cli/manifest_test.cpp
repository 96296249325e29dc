// The application manifest that the Windows build embeds in orvanesandbox.exe, read back
// from the built file by the system's own resource functions.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <string>
#include <vector>

#include "platform/launch.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/windows.hpp"

namespace sbx {
namespace {

BOOL CALLBACK collect_name(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
    reinterpret_cast<std::vector<ULONG_PTR>*>(out)->push_back(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
}

TEST(Manifest, LongPathAwareAndForWindows10And11) {
    Result<std::string> self = platform::own_executable_path();
    ASSERT_TRUE(self);
    const std::string exe = self->substr(0, self->find_last_of("\\/") + 1) + "orvanesandbox.exe";
    HMODULE module = LoadLibraryExW(platform::win32::to_wide(exe).c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << exe << ": " << GetLastError();

    // One manifest, the one CreateProcess reads (CREATEPROCESS_MANIFEST_RESOURCE_ID).
    std::vector<ULONG_PTR> names;
    EnumResourceNamesW(module, RT_MANIFEST, collect_name, reinterpret_cast<LONG_PTR>(&names));
    EXPECT_EQ(names, (std::vector<ULONG_PTR>{1}));

    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(found, nullptr);
    HGLOBAL loaded = LoadResource(module, found);
    ASSERT_NE(loaded, nullptr);
    const std::string xml(static_cast<const char*>(LockResource(loaded)),
                          SizeofResource(module, found));
    FreeLibrary(module);

    for (const char* part : {
             R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">)",
             R"(<compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">)",
             R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
             R"(<application xmlns="urn:schemas-microsoft-com:asm.v3">)",
             R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
             R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
         }) {
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
    }
}

}  // namespace
}  // namespace sbx
#endif
