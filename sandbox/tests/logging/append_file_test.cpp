/*
 * Runs AppendFile on real files: opening creates or extends, a failed open comes back as an error
 * value, and an object without a file refuses to write. The fixture gives a test its own
 * directory, named after the process id and the test, so that parallel runs do not meet.
 */
#include "platform/append_file.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/process.hpp"

#include "platform/host.hpp"
#include "platform/testing/probe.hpp"

namespace sbx::platform {
namespace {

namespace fs = std::filesystem;

class AppendFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("sbx-append-file-" + std::to_string(current_pid()) + "-" + info->name());
        // Process ids are reused, so a directory left by an earlier run may carry the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "f.log").string();
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed cleanup does not fail the
        // test.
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
        // The open file has to survive the move out of the result. The empty append after it
        // succeeds and adds no bytes.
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
    // Opening creates the file but not its parent directories.
    EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(AppendFileTest, AClosedFileRefusesToWrite) {
    AppendFile none;
    EXPECT_FALSE(none.is_open());
    EXPECT_FALSE(none.append("x"));
}

TEST_F(AppendFileTest, TheDescriptorIsNotInherited) {
    if (platform::kHostWindows) {
        GTEST_SKIP() << "POSIX descriptor flags";
    }
    auto f = AppendFile::open(path_);
    ASSERT_TRUE(f.ok());
    // The flags belong to an open descriptor, not to the name, so f has to stay alive until they
    // are read.
    std::optional<OpenFlags> flags = open_flags(path_);
    ASSERT_TRUE(flags);
    EXPECT_FALSE(flags->inherited);
    EXPECT_TRUE(flags->appends);
}

}  // namespace
}  // namespace sbx::platform
