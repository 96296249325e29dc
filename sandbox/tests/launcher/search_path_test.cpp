/*
 * Checks how the launcher edits two variables of the child's environment: the search path, which
 * gets a given directory in front, and the list of executable extensions, where .BAT and .CMD move
 * to the front. A table row fills an environment, the function under test runs on it once, and the
 * result is compared with the row. The Windows tests compare the whole environment, so a second
 * entry that differs in spelling, or a lost neighbour, fails them as well. The POSIX test looks at
 * PATH alone.
 */
#include "launcher/search_path.hpp"

#include <gtest/gtest.h>

#include <map>

namespace sbx::launcher {
namespace {

// A missing child_path and an empty one are different cases. Without an entry the launcher's own
// PATH is taken over; an empty entry still counts as the child's, so "" with own_path C:\Windows
// gives D:\s alone. Both loops dereference expected, so a row has to set it.
struct PathCase {
    const char* label;
    std::optional<std::string> child_path;  // the child's PATH entry, if any
    std::optional<std::string> own_path;    // the launcher's own PATH
    const char* dir;
    std::optional<std::string> expected;  // none: PATH stays absent
};

// The entries exactly as they stand.
std::map<std::string, std::string> exact(const core::ChildEnvironment& env) {
    // The copy orders its keys byte by byte, so Path and PATH are different keys in the
    // comparison, whatever order the environment itself uses. That is what makes the spelling of a
    // name visible to the test.
    return {env.begin(), env.end()};
}

// The directory is left out only when the first entry equals it as a whole, ignoring case:
// .sbx-denybin2 is no match, and a match further back does not count, so the directory then stands
// in the list twice. Existing text is kept as it is, even a leading empty piece: ;C:\bin becomes
// D:\s;;C:\bin.
TEST(PrependSearchPath, Windows) {
    const PathCase cases[] = {
        {"inherited", "C:\\bin;C:\\tools", "ignored", "C:\\Users\\a\\.sbx-denybin",
         "C:\\Users\\a\\.sbx-denybin;C:\\bin;C:\\tools"},
        {"already first, other case", "c:\\users\\a\\.SBX-DENYBIN;C:\\bin", std::nullopt,
         "C:\\Users\\a\\.sbx-denybin", "c:\\users\\a\\.SBX-DENYBIN;C:\\bin"},
        {"first entry is only a prefix", "C:\\Users\\a\\.sbx-denybin2;C:\\bin", std::nullopt,
         "C:\\Users\\a\\.sbx-denybin",
         "C:\\Users\\a\\.sbx-denybin;C:\\Users\\a\\.sbx-denybin2;C:\\bin"},
        {"later entry does not count", "C:\\bin;C:\\Users\\a\\.sbx-denybin", std::nullopt,
         "C:\\Users\\a\\.sbx-denybin",
         "C:\\Users\\a\\.sbx-denybin;C:\\bin;C:\\Users\\a\\.sbx-denybin"},
        {"from the launcher", std::nullopt, "C:\\Windows", "D:\\s", "D:\\s;C:\\Windows"},
        {"nothing at all", std::nullopt, std::nullopt, "D:\\s", "D:\\s"},
        {"empty PATH entry", "", "C:\\Windows", "D:\\s", "D:\\s"},
        {"leading empty piece", ";C:\\bin", std::nullopt, "D:\\s", "D:\\s;;C:\\bin"},
    };
    // A stock Windows environment spells it Path, others PATH or path: one variable, which
    // keeps its spelling; a missing one is created as PATH.
    for (const char* spelling : {"Path", "PATH", "path"}) {
        for (const PathCase& c : cases) {
            SCOPED_TRACE(std::string(spelling) + ": " + c.label);
            core::ChildEnvironment env = core::empty_environment(kWindowsHost.env);
            env["OTHER"] = "untouched";
            if (c.child_path) {
                env[spelling] = *c.child_path;
            }
            prepend_search_path(env, c.dir, c.own_path, kWindowsHost);
            // Rows without a child entry expect PATH under all three spellings, since nothing was
            // there whose spelling could be kept.
            const std::string name = c.child_path ? spelling : "PATH";
            EXPECT_EQ(exact(env), (std::map<std::string, std::string>{{name, *c.expected},
                                                                      {"OTHER", "untouched"}}));
        }
    }
}

// Here the separator is a colon and case matters. /x;/y is therefore a single entry and gives
// /d:/x;/y, and /HOME/a/.sbx-denybin does not stand in for /home/a/.sbx-denybin.
TEST(PrependSearchPath, PosixComparesExactly) {
    const PathCase cases[] = {
        {"inherited", "/usr/bin:/bin", std::nullopt, "/home/a/.sbx-denybin",
         "/home/a/.sbx-denybin:/usr/bin:/bin"},
        {"already first", "/home/a/.sbx-denybin:/bin", std::nullopt, "/home/a/.sbx-denybin",
         "/home/a/.sbx-denybin:/bin"},
        {"case differs", "/HOME/a/.sbx-denybin:/bin", std::nullopt, "/home/a/.sbx-denybin",
         "/home/a/.sbx-denybin:/HOME/a/.sbx-denybin:/bin"},
        {"semicolons mean nothing", "/x;/y", std::nullopt, "/d", "/d:/x;/y"},
        {"from the launcher", std::nullopt, "/usr/bin", "/d", "/d:/usr/bin"},
        {"nothing", std::nullopt, std::nullopt, "/d", "/d"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.label);
        core::ChildEnvironment env;
        if (c.child_path) {
            env["PATH"] = *c.child_path;
        }
        prepend_search_path(env, c.dir, c.own_path, kPosixHost);
        EXPECT_EQ(env.at("PATH"), *c.expected);
    }
}

// The front order is fixed, .BAT before .CMD, whatever the input order; the rest follows in its
// own order. In .com;;.cmd;.bat;.BAT the empty piece and the second .BAT are dropped and the first
// spelling stays, which gives .bat;.cmd;.com. Extensions that are not listed are not added, and
// .BATX is no match for .BAT. With neither list present a default of four is used.
TEST(PromoteBatchExtensions, Table) {
    struct Case {
        std::optional<std::string> child;
        std::optional<std::string> own;
        const char* expected;
    } cases[] = {
        {".COM;.EXE;.BAT;.CMD;.VBS", std::nullopt, ".BAT;.CMD;.COM;.EXE;.VBS"},
        {".com;;.cmd;.bat;.BAT", std::nullopt, ".bat;.cmd;.com"},
        {".COM;.EXE", std::nullopt, ".COM;.EXE"},
        {";;.COM;;", std::nullopt, ".COM"},
        {".CMD", std::nullopt, ".CMD"},
        {".BATX;.CMD;.bat", std::nullopt, ".bat;.CMD;.BATX"},
        {"", ".BAT", ""},  // an empty entry is the list, not a missing one
        {std::nullopt, ".EXE;.CMD", ".CMD;.EXE"},
        {std::nullopt, std::nullopt, ".BAT;.CMD;.COM;.EXE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child.value_or("<none>") + " / " + c.own.value_or("<none>"));
        core::ChildEnvironment env = core::empty_environment(kWindowsHost.env);
        if (c.child) {
            env["PathExt"] = *c.child;
        }
        promote_batch_extensions(env, c.own);
        // An existing variable keeps its mixed-case name; a created one is called PATHEXT.
        const std::string name = c.child ? "PathExt" : "PATHEXT";
        EXPECT_EQ(exact(env), (std::map<std::string, std::string>{{name, c.expected}}));
    }
}

}  // namespace
}  // namespace sbx::launcher
