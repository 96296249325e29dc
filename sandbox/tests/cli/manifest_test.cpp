// The application manifest that the Windows build embeds in orvanesandbox.exe, read back
// from the built file by the system's own resource functions.
#include <gtest/gtest.h>

#include <string>

#include "platform/host.hpp"
#include "platform/launch.hpp"
#include "platform/testing/probe.hpp"

namespace sbx {
namespace {

TEST(Manifest, LongPathAwareAndForWindows10And11) {
    if (!platform::kHostWindows) {
        GTEST_SKIP() << "only Windows executables carry an application manifest";
    }
    Result<std::string> self = platform::own_executable_path();
    ASSERT_TRUE(self);
    const std::string exe = self->substr(0, self->find_last_of("\\/") + 1) + "orvanesandbox.exe";
    // One manifest, the one CreateProcess reads (CREATEPROCESS_MANIFEST_RESOURCE_ID).
    Result<std::string> xml = platform::application_manifest(exe);
    ASSERT_TRUE(xml) << xml.error();

    for (
        const char* part : {
            R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">)",
            R"(<compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">)",
            R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
            R"(<application xmlns="urn:schemas-microsoft-com:asm.v3">)",
            R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
            R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
        }) {
        EXPECT_NE(xml->find(part), std::string::npos) << part << "\n" << *xml;
    }
}

}  // namespace
}  // namespace sbx
