#include "launcher/deny_shims.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "platform/deny_stub.hpp"
#include "platform/file_ops.hpp"
#include "platform/fs.hpp"
#include "platform/reparse.hpp"

namespace sbx::launcher {
namespace {

namespace fs = std::filesystem;

class ShimDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("sbx-shims-" + std::to_string(rd()));
        fs::create_directories(root_);
        // A profile that does not exist yet: the shim directory is made with its parents.
        profile_ = (root_ / "profile" / "user").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string read(const std::string& path) {
        auto r = platform::read_file(path);
        return r ? *r : "<unreadable>";
    }
    fs::path root_;
    std::string profile_;
};

TEST_F(ShimDirTest, CreatesMissingStubsAndNeverRewritesThem) {
    const HostConventions& host = native_host();
    Result<std::string> dir = ensure_deny_shims_in(profile_, host);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, join_path(profile_, ".sbx-denybin", host));
    std::vector<std::string> stubs;
    for (std::string_view name : host.stub_files) {
        if (!name.empty()) {
            stubs.push_back(join_path(*dir, name, host));
        }
    }
    ASSERT_FALSE(stubs.empty());
    for (const std::string& stub : stubs) {
        SCOPED_TRACE(stub);
        EXPECT_EQ(read(stub), host.stub_content);
    }
    // Windows: ssh.exe and scp.exe too, for programs that start ssh by name; each is the
    // program the build embeds (that it runs, and ends with 1, is test_windows' to show).
    for (std::string_view name : host.program_stubs) {
        if (!name.empty()) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(platform::deny_stub_program().starts_with("MZ"));
            EXPECT_EQ(read(join_path(*dir, name, host)), platform::deny_stub_program());
        }
    }
    for (const std::string& stub : stubs) {
        if (host.stub_executable) {
            EXPECT_EQ(fs::status(stub).permissions() & fs::perms::all,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
        }
    }
    // An edited stub and its time stay as they are; a deleted one comes back.
    { std::ofstream(stubs[0], std::ios::binary | std::ios::trunc) << "edited"; }
    auto old_time = fs::last_write_time(stubs[0]) - std::chrono::hours(1);
    fs::last_write_time(stubs[0], old_time);
    fs::remove(stubs[1]);

    Result<std::string> again = ensure_deny_shims_in(profile_, host);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read(stubs[0]), "edited");
    EXPECT_EQ(fs::last_write_time(stubs[0]), old_time);
    EXPECT_EQ(read(stubs[1]), host.stub_content);
}

TEST_F(ShimDirTest, BothHostsStubsHaveTheirExactBytes) {
    EXPECT_EQ(kWindowsHost.stub_content.size(), 22u);
    EXPECT_EQ(kPosixHost.stub_content.size(), 17u);
    for (const HostConventions* host : {&kWindowsHost, &kPosixHost}) {
        Result<std::string> dir = ensure_deny_shims_in(profile_, *host);
        ASSERT_TRUE(dir) << dir.error();
        for (std::string_view name : host->stub_files) {
            if (!name.empty()) {
                EXPECT_EQ(read(join_path(*dir, name, *host)), host->stub_content);
            }
        }
    }
}

TEST_F(ShimDirTest, StaleToolStubsAreRemovedOthersKept) {
    const HostConventions& host = native_host();
    Result<std::string> dir = ensure_deny_shims_in(profile_, host);
    ASSERT_TRUE(dir);
    std::vector<std::string> stale;
    for (std::string_view name : host.stale_files) {
        if (!name.empty()) {
            stale.push_back(join_path(*dir, name, host));
            ASSERT_TRUE(platform::write_whole_file(stale.back(), "x", false));
        }
    }
    const std::string other = join_path(*dir, "curl.exe", host);
    ASSERT_TRUE(platform::write_whole_file(other, "keep", false));
    remove_stale_tool_shims(*dir, host);
    for (const std::string& s : stale) {
        EXPECT_FALSE(platform::path_exists(s)) << s;
    }
    EXPECT_TRUE(platform::path_exists(other));
    remove_stale_tool_shims(*dir, host);  // nothing left to remove is no error
}

// The step a swapped stub attacked: between the check for a stub and its creation, the
// name could become a link to any file of the user, which creation then truncated and
// rewrote. Creation itself now never follows a link nor replaces what it finds.
TEST_F(ShimDirTest, CreatingAStubNeverFollowsALinkNorReplacesAnEntry) {
    const std::string victim = (root_ / "victim").string();
    ASSERT_TRUE(platform::write_whole_file(victim, "precious", false));
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> prepare;
        const char* content_after;  // of the entry's own name; nullptr: not a file to read
    } cases[] = {
        {"absent: made whole", [](const fs::path&) {}, "stub"},
        {"existing file: left as it is",
         [](const fs::path& p) {
             ASSERT_TRUE(platform::write_whole_file(p.string(), "mine", false));
         },
         "mine"},
        {"link to a file of the user", [&](const fs::path& p) { fs::create_symlink(victim, p); },
         "precious"},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(root_ / "nowhere", p); },
         nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path entry = root_ / ("entry" + std::to_string(n++));
        try {
            c.prepare(entry);
        } catch (const fs::filesystem_error& e) {
            GTEST_SKIP() << "no symbolic links here: " << e.what();
        }
        ASSERT_TRUE(platform::create_file_once(entry.string(), "stub", true));
        if (c.content_after != nullptr) {
            EXPECT_EQ(read(entry.string()), c.content_after);
        }
        EXPECT_EQ(read(victim), "precious");
        EXPECT_FALSE(fs::exists(root_ / "nowhere"));
    }
    // Nothing of the temporary files is left beside the entries.
    for (const auto& e : fs::directory_iterator(root_)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

// A profile entry is refused as a link by its reparse tag alone: files that Windows stores
// in a special way carry reparse points too, and are still themselves.
TEST(ReparseTags, OnlySymbolicLinksAndMountPointsAreLinks) {
    struct Case {
        std::uint32_t tag;
        const char* what;
        bool link;
    } cases[] = {
        {0xA000000C, "IO_REPARSE_TAG_SYMLINK", true},
        {0xA0000003, "IO_REPARSE_TAG_MOUNT_POINT (junction)", true},
        {0x80000013, "IO_REPARSE_TAG_DEDUP", false},
        {0x80000017, "IO_REPARSE_TAG_WOF (compact /exe)", false},
        {0x9000001A, "IO_REPARSE_TAG_CLOUD", false},
        {0x9000601A, "IO_REPARSE_TAG_CLOUD_6", false},
        {0x8000001B, "IO_REPARSE_TAG_APPEXECLINK", false},
        {0xA000001D, "IO_REPARSE_TAG_LX_SYMLINK (not followed by Win32)", false},
        {0xA000000D, "one above the symbolic link's", false},
        {0xA0000002, "one below the mount point's", false},
        {0x0000000C, "the symbolic link's number without its flags", false},
        {0, "none", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::is_link_reparse_tag(c.tag), c.link);
    }
}

TEST_F(ShimDirTest, AProfileThatIsAFileFailsWithTheSystemText) {
    const HostConventions& host = native_host();
    // A file where the shim directory should be makes the directory step fail.
    const std::string blocked = (root_ / "blocked").string();
    ASSERT_TRUE(platform::write_whole_file(blocked, "file", false));
    Result<std::string> r = ensure_deny_shims_in(blocked, host);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace sbx::launcher
