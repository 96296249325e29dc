#include "platform/append_file.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/process.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace sbx::platform {
namespace {

namespace fs = std::filesystem;

class AppendFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("sbx-append-file-" + std::to_string(current_pid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "f.log").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(AppendFileTest, CreatesThenAppendsWithoutTruncating) {
    {
        auto f = AppendFile::open(path_);
        ASSERT_TRUE(f.ok()) << f.error();
        EXPECT_TRUE(f->append("one\n"));
    }
    {
        auto f = AppendFile::open(path_);
        ASSERT_TRUE(f.ok()) << f.error();
        AppendFile moved = std::move(f).value();
        EXPECT_TRUE(moved.is_open());
        EXPECT_TRUE(moved.append("two\n"));
        EXPECT_TRUE(moved.append(""));
    }
    auto content = read_file(path_);
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(*content, "one\ntwo\n");
}

TEST_F(AppendFileTest, MissingDirectoryIsAnErrorWithTheSystemsText) {
    std::string path = (dir_ / "no" / "such" / "f.log").string();
    auto f = AppendFile::open(path);
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().find("os error"), std::string::npos) << f.error();
    EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(AppendFileTest, AClosedFileRefusesToWrite) {
    AppendFile none;
    EXPECT_FALSE(none.is_open());
    EXPECT_FALSE(none.append("x"));
}

#ifndef _WIN32
TEST_F(AppendFileTest, TheDescriptorIsNotInherited) {
    auto f = AppendFile::open(path_);
    ASSERT_TRUE(f.ok());
    // Find our descriptor by what it names, then ask for its close-on-exec flag.
    int found = -1;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && target == fs::path(path_)) {
            found = std::stoi(entry.path().filename().string());
        }
    }
    ASSERT_NE(found, -1);
    EXPECT_NE(fcntl(found, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(found, F_GETFL) & O_APPEND, 0);
}
#endif

}  // namespace
}  // namespace sbx::platform
