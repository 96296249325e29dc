// Paths beyond MAX_PATH: the "\\?\" form, and the file operations of the program on a path
// of more than 300 characters.
#include "platform/long_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/append_file.hpp"
#include "platform/file_ops.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace sbx::platform {
namespace {

TEST(VerbatimPath, Table) {
    struct Case {
        std::u16string full;
        std::u16string verbatim;
    } cases[] = {
        {u"C:\\a\\b", u"\\\\?\\C:\\a\\b"},
        {u"z:\\", u"\\\\?\\z:\\"},
        {u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x"},
        {u"\\\\?\\C:\\a", u"\\\\?\\C:\\a"},  // already verbatim
        {u"\\\\?\\UNC\\s\\x", u"\\\\?\\UNC\\s\\x"},
        {u"\\\\.\\pipe\\x", u"\\\\.\\pipe\\x"},  // a device path stays
        {u"C:a", u"C:a"},                        // drive-relative: not full
        {u"a\\b", u"a\\b"},
        {u"\\a", u"\\a"},
        {u"1:\\a", u"1:\\a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.full.begin(), c.full.end()));
        EXPECT_EQ(verbatim_path(c.full), c.verbatim);
    }
}

// The switch to the long form looks at the full path, which is what the system's limit
// measures: a short relative path in a deep working directory crosses it too.
TEST(PathForFileFunctions, DecidedOnTheFullPath) {
    const std::u16string deep = u"C:\\" + std::u16string(kLegacyMaxPath - 3 - 5, u'd');
    ASSERT_EQ((deep + u"\\p.js").size(), kLegacyMaxPath);
    struct Case {
        const char* label;
        std::u16string given;
        std::u16string full;
        std::u16string chosen;
    } cases[] = {
        {"short, full form short", u"p.json", u"C:\\w\\p.json", u"p.json"},
        {"short, full form one below the limit", u"p.j", deep + u"\\p.j", u"p.j"},
        {"short, full form at the limit", u"p.js", deep + u"\\p.js", u"\\\\?\\" + deep + u"\\p.js"},
        {"relative with a folder", u"..\\x\\p.js", deep + u"\\p.js", u"\\\\?\\" + deep + u"\\p.js"},
        {"long given, long full", deep + u"\\p.js", deep + u"\\p.js",
         u"\\\\?\\" + deep + u"\\p.js"},
        {"a device name", u"NUL", u"\\\\.\\NUL", u"NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(path_for_file_functions(c.given, c.full), c.chosen);
    }
}

// Every file operation of the program, on a path of more than 300 characters in folders
// that do not exist yet.
TEST(LongPaths, FileOperationsWork) {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("sbx-long-" + std::to_string(current_pid()));
    const fs::path removable(verbatim_path(base.u16string()));
    std::error_code ec;
    fs::remove_all(removable, ec);
    std::string dir = base.string();
    const char sep = static_cast<char>(fs::path::preferred_separator);
    while (dir.size() < 320) {
        dir += sep;
        dir += std::string(40, 'd');
    }
    ASSERT_TRUE(create_directories(dir));
    EXPECT_TRUE(is_directory(dir));
    const std::string file = dir + sep + "policy.json";
    ASSERT_GT(file.size(), 300u);
    ASSERT_TRUE(write_whole_file(file, "{}", false));
    EXPECT_TRUE(path_exists(file));
    {
        Result<AppendFile> log = AppendFile::open(file);
        ASSERT_TRUE(log);
        EXPECT_TRUE(log->append("\n"));
    }
    Result<std::string> text = read_file(file);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "{}\n");
    EXPECT_TRUE(static_cast<bool>(remove_file(file)));
    EXPECT_FALSE(path_exists(file));
    // mingw's C++ library cannot walk such a tree under Wine; the folders are left then.
    fs::remove_all(removable, ec);
}

}  // namespace
}  // namespace sbx::platform
